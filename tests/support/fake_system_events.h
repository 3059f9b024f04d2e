#pragma once
// System events the test sends itself: network changes and logind's sleep
// transitions, without the machine's netlink or system bus.

#include "app/core/system_events.h"

namespace velt::test {

class FakeSystemEvents final : public SystemEvents {
 public:
  Broadcast<NetworkChange>& networkChanges() override { return network; }
  Broadcast<SleepTransition>& sleepTransitions() override { return sleep; }

  Broadcast<NetworkChange> network;
  Broadcast<SleepTransition> sleep;
};

}  // namespace velt::test
