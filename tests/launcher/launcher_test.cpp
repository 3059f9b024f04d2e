// The built program itself: started as a separate process on the test
// run's X server and observed through X, as a desktop would see it.

// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_environment.h"

extern char** environ;

namespace velt::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Display {
 public:
  Display() : _display(XOpenDisplay(nullptr)) {}
  ~Display() {
    if (_display) XCloseDisplay(_display);
  }
  ::Display* get() const { return _display; }

 private:
  ::Display* _display;
};

std::optional<std::vector<unsigned long>> cardinals(::Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::vector<unsigned long> values(reinterpret_cast<unsigned long*>(data),
                                    reinterpret_cast<unsigned long*>(data) + count);
  XFree(data);
  if (format != 32) return std::nullopt;
  return values;
}

std::string text(::Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      !data) {
    return {};
  }
  std::string value(reinterpret_cast<char*>(data), count);
  XFree(data);
  return value;
}

// A started copy of the program, ended with SIGTERM.
class Program {
 public:
  Program(const fs::path& executable, const std::vector<std::string>& environment,
          std::vector<std::string> arguments = {}) {
    std::vector<std::string> env(environment);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = executable.string();
    std::vector<char*> argv{path.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) _pid = -1;
  }
  ~Program() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
  pid_t pid() const { return _pid; }

  // Waits (on a pidfd, no polling) for the program to end by itself and
  // gives its exit status, or none when it is still running at `limit`.
  std::optional<int> awaitExit(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    if (fd < 0) return std::nullopt;
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(limit.count()));
    ::close(fd);
    if (ready != 1) return std::nullopt;
    int status = 0;
    if (waitpid(_pid, &status, 0) != _pid) return std::nullopt;
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t _pid = -1;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(display.get(), nullptr) << "run under xvfb-run";
    XSelectInput(display.get(), DefaultRootWindow(display.get()), SubstructureNotifyMask);
    XFlush(display.get());
  }

  // Waits for X to map a top-level window of `pid`; the program maps it
  // only on its first frame.
  Window awaitWindowOf(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ::Display* d = display.get();
    while (Clock::now() < deadline) {
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != MapNotify) continue;
        const auto owner = cardinals(d, event.xmap.window, "_NET_WM_PID");
        if (owner && !owner->empty()) mapped.emplace(static_cast<pid_t>(owner->front()), event.xmap.window);
      }
      if (auto it = mapped.find(pid); it != mapped.end()) return it->second;
      pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
      ::poll(&descriptor, 1, 200);
    }
    return None;
  }

  // Waits for `window` to carry the 32-bit property `name`, which the
  // program may set after mapping the window.
  std::optional<std::vector<unsigned long>> awaitCardinals(Window window, const char* name) {
    ::Display* d = display.get();
    const Atom atom = XInternAtom(d, name, False);
    XSelectInput(d, window, PropertyChangeMask);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      // Looked at after selecting, so a change in between is not missed.
      if (auto values = cardinals(d, window, name)) return values;
      bool changed = false;
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        changed |= event.type == PropertyNotify && event.xproperty.window == window && event.xproperty.atom == atom;
      }
      if (changed) continue;
      pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
      ::poll(&descriptor, 1, 200);
    }
    return std::nullopt;
  }

  std::vector<std::string> environment() {
    // No session bus: a non-unique application runs without one, and none
    // is started on its behalf.
    return {"XDG_DATA_HOME=" + data.path().string(), "XDG_CONFIG_HOME=" + config.path().string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
            // In the sanitizer build the program's exit status must not
            // carry the leak report of GTK's and fontconfig's caches.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  }

  Display display;
  std::map<pid_t, Window> mapped;
  TemporaryDirectory data;
  TemporaryDirectory config;
};

TEST_F(LauncherTest, EveryStartOpensItsOwnTitledWindowWithTheIcon) {
  Program first(fs::path(VELT_BUNDLE_DIR) / "velt", environment());
  Program second(fs::path(VELT_BUNDLE_DIR) / "velt", environment());
  const Window a = awaitWindowOf(first.pid());
  const Window b = awaitWindowOf(second.pid());
  ASSERT_NE(a, None);
  ASSERT_NE(b, None) << "the application is not single-instance";
  EXPECT_NE(a, b);

  ::Display* d = display.get();
  EXPECT_EQ(text(d, a, "_NET_WM_NAME"), "青禾专用VPN");
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(d, a, &attributes));
  EXPECT_EQ(attributes.width, 1280);
  EXPECT_EQ(attributes.height, 720);
  // The icon follows the first frame.
  const auto icon = awaitCardinals(a, "_NET_WM_ICON");
  ASSERT_TRUE(icon && icon->size() >= 2);
  EXPECT_EQ((*icon)[0], 256u);
  EXPECT_EQ((*icon)[1], 256u);
  EXPECT_NE(text(d, a, "WM_CLASS").find("velt"), std::string::npos);
}

TEST_F(LauncherTest, ClosingTheWindowEndsTheProgram) {
  Program program(fs::path(VELT_BUNDLE_DIR) / "velt", environment());
  const Window window = awaitWindowOf(program.pid());
  ASSERT_NE(window, None);
  // What a window manager sends when the user closes the window.
  ::Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  // Nothing to disconnect: the exit hook lets the program end at once.
  EXPECT_EQ(program.awaitExit(std::chrono::seconds(20)), 0);
}

TEST_F(LauncherTest, AMissingLogoLeavesTheWindowWithoutIcon) {
  // A bundle of its own: the executable copied (its location decides where
  // the bundle is), the libraries and fonts linked, no branding.
  TemporaryDirectory bundle;
  const fs::path source(VELT_BUNDLE_DIR);
  fs::copy_file(source / "velt", bundle.path() / "velt");
  fs::create_directory_symlink(source / "lib", bundle.path() / "lib");
  fs::create_directories(bundle.path() / "data/velt_assets/assets");
  fs::create_directory_symlink(source / "data/velt_assets/assets/fonts", bundle.path() / "data/velt_assets/assets/fonts");

  Program program(bundle.path() / "velt", environment());
  const Window window = awaitWindowOf(program.pid());
  ASSERT_NE(window, None);
  EXPECT_EQ(text(display.get(), window, "_NET_WM_NAME"), "青禾专用VPN");
  EXPECT_FALSE(cardinals(display.get(), window, "_NET_WM_ICON"));
}

// Without /proc the program cannot read its own path. It must say so and
// end rather than look for its libraries elsewhere: its working directory
// here holds a library of the same name (the embedding tests' probe, next
// to this test program), which it must not load.
TEST_F(LauncherTest, WithoutItsOwnPathTheProgramEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime itself needs /proc";
#endif
  if (std::system("unshare -m sh -c 'umount -l /proc' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own (root)";
  }
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(here / "lib/libvelt-app.so"));
  TemporaryDirectory scratch;
  const fs::path log = scratch.path() / "stderr";
  const fs::path bundle(VELT_BUNDLE_DIR);
  // The loader cannot resolve $ORIGIN without /proc either: it is told
  // where the launcher's own libraries are.
  auto environment = this->environment();
  environment.push_back("LD_LIBRARY_PATH=" + (bundle / "lib").string());
  Program program("/usr/bin/unshare", environment,
                  {"-m", "/bin/sh", "-c", "umount -l /proc && cd \"$1\" && exec \"$2\" 2>\"$3\"", "sh",
                   here.string(), (bundle / "velt").string(), log.string()});
  EXPECT_EQ(program.awaitExit(std::chrono::seconds(30)), 1);
  std::ifstream in(log);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find("Failed to locate the program's files"), std::string::npos) << printed;
}

}  // namespace
}  // namespace velt::test
