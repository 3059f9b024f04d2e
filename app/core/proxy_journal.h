#pragma once
// The journal of a desktop proxy switch: what the switch replaced, what it
// put in place and which process owns it, so that a guard or the next start
// can put the desktop back when the program died before it could. Kept in
// the storage directory while the settings are switched; the guard
// (guard/) writes, locks and removes it.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/system_proxy.h"

namespace velt {

// A process, told apart from a later one with the same id: its start time
// in clock ticks since boot (/proc/<pid>/stat) and the boot it ran in.
struct ProcessIdentity {
  int pid = 0;
  std::string startTime;
  std::string bootId;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProxyJournal {
  ProcessIdentity owner;
  ProxySwitch change;
  friend bool operator==(const ProxyJournal&, const ProxyJournal&) = default;
};

// The journal's file in the storage directory.
inline constexpr const char* proxyJournalFileName = "system-proxy.journal";

// One switch as a single line of JSON text (no line break in it), as the
// program hands it to its guard.
std::string encodeSwitch(const ProxySwitch& change);
// None for anything but such a line with a known desktop and every value
// a text.
std::optional<ProxySwitch> decodeSwitch(std::string_view text);

std::string encodeJournal(const ProxyJournal& journal);
// None for a torn record, another format or a foreign one (an unknown
// desktop, a missing or malformed field).
std::optional<ProxyJournal> decodeJournal(std::string_view text);

// The start time (field 22) of a /proc/<pid>/stat text; none when the text
// is not one.
std::optional<std::string> statStartTime(std::string_view stat);

}  // namespace velt
