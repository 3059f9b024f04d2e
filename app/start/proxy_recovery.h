#pragma once
// Puts back a desktop proxy that an earlier run of the program left
// switched when it died (SIGKILL, a crash, a logout that ended it first).
// The work is the guard program's (`velt-proxy-guard recover`, next to the
// program): this side starts it without waiting, once the first frame is
// on screen, and reads its one-word answer. It needs no session, so it
// runs while the login page shows.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velt::ui {

class ProxyRecovery : public std::enable_shared_from_this<ProxyRecovery> {
 public:
  // The text shown once, in the bottom message, when the desktop was put back.
  static constexpr const char* restoredMessage = "已恢复上次异常退出时未还原的系统代理设置";

  // `program` empty means the guard next to the program's own executable.
  explicit ProxyRecovery(std::string program = {});

  // Starts the recovery; the answer comes later, on the loop. At most once.
  void run();

  // Called once, on the loop, when the recovery put the desktop's proxy
  // back: at once when that already happened and was not reported yet,
  // else when the answer comes. Replaces the previous receiver (the root
  // after sign-in takes over from the login page's).
  void setOnRestored(std::function<void()> onRestored);

  // The guard's word once it answered ("restored", "cleared", "none", ...;
  // empty when it could not be run or gave no word).
  const std::optional<std::string>& answer() const noexcept { return _answer; }

 private:
  void _answered(std::string word);

  std::string _program;
  bool _started = false;
  bool _reported = false;
  std::optional<std::string> _answer;
  std::function<void()> _onRestored;
};

}  // namespace velt::ui
