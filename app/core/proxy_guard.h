#pragma once
// The program's side of the guard process (guard/): a small program of our
// own that journals a desktop proxy switch and puts the desktop back when
// this program dies without doing so. It holds a pipe from this program;
// end of file without the word "released" makes it restore what is still
// ours and exit, "released" makes it remove the journal and exit at once.
// Told to end (SIGTERM, as a logout sends to every process of the session
// at once), it gives this program two seconds to finish its own way out,
// then restores what is still ours.
//
// The guard runs in a session of its own (a terminal's Ctrl+C or hang-up
// does not reach it), gets no parent-death signal and, as every child,
// inherits nothing but its standard streams.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/core/child_process.h"
#include "app/core/system_proxy.h"
#include "app/loop/clock.h"

namespace velt {

inline constexpr const char* proxyGuardProgramName = "velt-proxy-guard";

struct ProxyGuardSettings {
  // The guard executable; empty means the one next to the program's own
  // executable.
  std::filesystem::path program;
  // Where the journal goes; empty means the program's storage directory.
  std::filesystem::path storageDirectory;
  Clock* clock = &systemClock();
  // How long the guard may take to journal a switch, and to exit once told.
  Duration answerLimit = std::chrono::seconds(5);
  Duration exitLimit = std::chrono::seconds(2);
};

class ProxyGuard {
 public:
  // Starts a guard and hands it `change`; completes once the journal is in
  // place (synced) and locked by the guard. Throws std::runtime_error when
  // the guard cannot start, another one holds the journal, it fails to
  // write it or does not answer in time (then it is killed).
  static asio::awaitable<std::unique_ptr<ProxyGuard>> start(ProxyGuardSettings settings, ProxySwitch change);

  // Dropping a guard that was neither released nor closed closes its pipe:
  // it then restores what is still ours, as if this program had died.
  ~ProxyGuard();
  ProxyGuard(const ProxyGuard&) = delete;
  ProxyGuard& operator=(const ProxyGuard&) = delete;

  // The desktop is back: the guard removes the journal and exits. Completes
  // once it has exited (killed when it outlives the exit limit).
  asio::awaitable<void> release();
  // Closes the pipe without the word: the guard restores what is still
  // ours, removes the journal and exits. Completes once it has exited, or
  // when the limit passed (then it is left to finish).
  asio::awaitable<void> close(Duration limit);

  int pid() const noexcept;
  // The switch it journalled.
  const ProxySwitch& change() const noexcept { return _change; }
  // Completes when the guard process has ended, for whatever reason (its
  // pidfd). Needs nothing of this object once started, so it may outlive
  // it; cancellable as ChildProcess::wait.
  asio::awaitable<void> ended() const;

 private:
  ProxyGuard(ProxyGuardSettings settings, ProxySwitch change, std::shared_ptr<ChildProcess> child);
  asio::awaitable<bool> _exitedWithin(Duration limit);

  ProxyGuardSettings _settings;
  ProxySwitch _change;
  std::shared_ptr<ChildProcess> _child;
};

// Switches `proxy` to `port` with a guard journalling the switch before its
// first write, and gives the guard. Throws the switch's CoreFailure (a
// guard that cannot journal fails it with the desktop's own "not updated"
// text, before anything is written); a guard started for a switch that
// failed is dismissed first: released when the switch was undone, closed
// (so it tries the restore once more) when even that failed.
asio::awaitable<std::unique_ptr<ProxyGuard>> enableGuarded(SystemProxy& proxy, std::uint16_t port,
                                                           ProxyGuardSettings settings);

}  // namespace velt
