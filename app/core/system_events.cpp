/*
 * Builds both monitors on their broadcast members, following network and sleep events.
 */
#include "app/core/system_events.h"

namespace velt {

DesktopSystemEvents::DesktopSystemEvents() : _networkMonitor(_networkChanges), _sleepMonitor(_sleepTransitions) {}

}  // namespace velt
