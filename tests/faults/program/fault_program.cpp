// The program under faults, for the fault runs to end from outside.
//
//   fault_program program WORLD local|system connect|measure|journey STATUS
//     The program's own root (the window, the state, the exit hook that
//     SIGTERM, SIGINT and SIGHUP run, the supervisor, the guard) in a GTK
//     application, as the launcher runs it, against the test world WORLD
//     describes (lines "name=value": controller, controller-ca, verify-key,
//     probe-ca, core-dir, core-sha256, ip, sys-class-net). It signs in as
//     the demo account, takes the network mode and starts the action, and
//     appends what happens to STATUS, one line each: "display TYPE" (with
//     " without a seat" where the display has none), "signed-in",
//     "phase NAME", "port N" for every loopback port it gives a core,
//     "measuring", "exit N". The desktop is GNOME's when XDG_CURRENT_DESKTOP
//     says so, as for the program. It leads a process group of its own, so
//     that a test can signal it as a terminal signals its foreground job.
//     Its standard error joins its standard output, for a test to read what
//     GTK printed.
//
//     The journey is a user's, on screen, and needs a compositor that tells
//     when it presented a frame (Wayland): once the window is on screen
//     ("presented") and the catalog shows the node's card ("catalog"), it
//     presses the card, and once the details sheet is on screen
//     ("details") its connect button; connected, the card's disconnect
//     button; disconnected (or failed to connect), it closes the window.
//
//   fault_program identity read-only|full
//     Starts the state with its storage directory on a small file system of
//     its own (a mount namespace: as root, or through a user namespace)
//     that is read-only, or full, and prints the notice the start left and
//     what the storage directory holds afterwards. Prints "unsupported ..."
//     where no mount namespace can be had.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtk/gtk.h>

#include "app/app_state/vpn_state.h"
#include "app/core/desktop_xray.h"
#include "app/loop/main_loop.h"
#include "app/start/login_page.h"
#include "app/start/theme.h"
#include "app/ui/velt_app.h"
#include "seatless_display.h"

// GTK, fontconfig and Pango keep process-wide caches they never free; the
// sanitizer build's leak check reports our own leaks only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\n"
         "leak:libgio-2.0\nleak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libatk\nleak:libgdk_pixbuf\n";
}

namespace {

using namespace velt;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> readWorld(const fs::path& path) {
  std::map<std::string, std::string> world;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) world[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return world;
}

// --- The program under faults ----------------------------------------------

// Where the journey is: what it waits for next.
enum class Step { window, catalog, details, connected, disconnected, closed };

struct Program {
  std::map<std::string, std::string> world;
  ConnectionMode mode = ConnectionMode::localProxy;
  std::string action;
  FILE* status = nullptr;
  std::unique_ptr<MainLoop> loop;
  GtkWidget* window = nullptr;
  ui::VeltApp* root = nullptr;
  bool started = false;
  ConnectionPhase reported = ConnectionPhase::disconnected;
  bool reportedMeasuring = false;
  Step step = Step::window;
  guint journeyIdle = 0;
};

Program program;

void report(const std::string& line) {
  std::fprintf(program.status, "%s\n", line.c_str());
  std::fflush(program.status);
}

VpnStateDependencies dependencies() {
  const auto& world = program.world;
  VpnStateDependencies dependencies;
  dependencies.controller.endpoint = world.at("controller");
  dependencies.controller.verificationKey = world.at("verify-key");
  dependencies.controller.extraTrustPem = readFile(world.at("controller-ca"));
  dependencies.createCore = [] {
    const auto& world = program.world;
    XraySettings settings;
    settings.executableDirectory = world.at("core-dir");
    settings.pinnedSha256 = world.at("core-sha256");
    settings.route.ipProgram = world.at("ip");
    settings.route.sysClassNet = world.at("sys-class-net");
    settings.extraTrustPem = readFile(world.at("probe-ca"));
    // The system's pick, as the program makes it, told to the test so that
    // it can look for the port afterwards.
    settings.portPicker = [] {
      asio::ip::tcp::acceptor acceptor(loopExecutor(),
                                       asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const auto port = acceptor.local_endpoint().port();
      report("port " + std::to_string(port));
      return port;
    };
    return std::make_shared<DesktopXray>(std::move(settings));
  };
  return dependencies;
}

const char* phaseName(ConnectionPhase phase) {
  constexpr const char* names[] = {"disconnected", "authorizing", "preparing", "connecting",
                                   "verifying",    "connected",   "stopping",  "failed"};
  return names[static_cast<int>(phase)];
}

// --- The journey on screen ----------------------------------------------

// The widget named `name` at or below `widget`, internal children included.
GtkWidget* named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &children);
  for (GtkWidget* child : children) {
    if (GtkWidget* found = named(child, name)) return found;
  }
  return nullptr;
}

// A button a user could press now.
GtkWidget* pressable(GtkWidget* root, const char* name) {
  GtkWidget* button = named(root, name);
  return button && GTK_IS_BUTTON(button) && gtk_widget_get_mapped(button) && gtk_widget_is_sensitive(button)
             ? button
             : nullptr;
}

// Whether the compositor has presented a frame of the toplevel `window`.
// GDK learns it from the compositor's presentation feedback, so this is the
// window on screen, not merely mapped on GTK's side. Until then each frame
// asks for the next, which the compositor paces.
bool presented(GtkWidget* window) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (!clock) return false;
  const gint64 last = gdk_frame_clock_get_frame_counter(clock);
  for (gint64 frame = gdk_frame_clock_get_history_start(clock); frame <= last; ++frame) {
    GdkFrameTimings* timings = gdk_frame_clock_get_timings(clock, frame);
    if (timings && gdk_frame_timings_get_complete(timings) && gdk_frame_timings_get_presentation_time(timings) != 0) {
      return true;
    }
  }
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  return false;
}

void advance();

// Looks again after every frame of `window`.
void watchFrames(GtkWidget* window) {
  g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint",
                   G_CALLBACK(+[](GdkFrameClock*, gpointer) { advance(); }), nullptr);
}

// Closes the window as a user does, which ends the program.
void endJourney() {
  program.step = Step::closed;
  gtk_window_close(GTK_WINDOW(program.window));
}

GtkWidget* openSheet() {
  ui::ScreenDialog* dialog = program.root->openDialog();
  return dialog ? GTK_WIDGET(dialog->dialog()) : nullptr;
}

// Takes the journey's next step where what it waits for has come; called
// after every frame of its windows and after every change of the state.
void advance() {
  if (program.action != "journey" || !program.root || program.step == Step::closed) return;
  const VpnState& state = program.root->state();
  switch (program.step) {
    case Step::window:
      if (!presented(program.window)) return;
      report("presented");
      program.step = Step::catalog;
      [[fallthrough]];
    case Step::catalog: {
      GtkWidget* card = pressable(program.window, "node-jp-tokyo-01");
      if (!card) return;
      report("catalog");
      gtk_button_clicked(GTK_BUTTON(card));
      GtkWidget* sheet = openSheet();
      if (!sheet) {
        report("no details sheet");
        endJourney();
        return;
      }
      program.step = Step::details;
      watchFrames(sheet);
      presented(sheet);
      return;
    }
    case Step::details: {
      GtkWidget* sheet = openSheet();
      if (!sheet || !presented(sheet)) return;
      GtkWidget* connect = pressable(sheet, "compact-node-connect");
      if (!connect) return;
      report("details");
      program.step = Step::connected;
      gtk_button_clicked(GTK_BUTTON(connect));
      return;
    }
    case Step::connected: {
      // A connection that failed ends the journey ("phase failed" says so).
      if (state.phase == ConnectionPhase::failed) {
        endJourney();
        return;
      }
      GtkWidget* disconnect = pressable(program.window, "compact-disconnect");
      if (state.phase != ConnectionPhase::connected || !disconnect) return;
      program.step = Step::disconnected;
      gtk_button_clicked(GTK_BUTTON(disconnect));
      return;
    }
    case Step::disconnected:
      if (state.phase != ConnectionPhase::disconnected) return;
      endJourney();
      return;
    case Step::closed:
      return;
  }
}

void follow() {
  VpnState& state = program.root->state();
  // The journey looks at the screens after they have followed the change.
  if (program.action == "journey" && !program.journeyIdle) {
    program.journeyIdle = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
          program.journeyIdle = 0;
          advance();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }
  if (state.phase != program.reported) {
    program.reported = state.phase;
    report(std::string("phase ") + phaseName(state.phase));
  }
  if (state.measuring && !program.reportedMeasuring) {
    program.reportedMeasuring = true;
    report("measuring");
  }
  if (program.started || !state.signedIn() || state.nodes.empty()) return;
  program.started = true;
  report("signed-in");
  state.setMode(program.mode);
  if (program.action == "journey") return;
  if (program.action == "measure") {
    state.launch(state.measureNodes(state.nodes));
    return;
  }
  for (const auto& node : state.nodes) {
    if (node.id == "jp-tokyo-01") state.launch(state.connect(node));
  }
}

void shutdown(GApplication*, gpointer) {
  // As the program's own entry does: the root went with the window; let
  // the cancelled coroutines finish, then end the loop.
  if (!program.loop) return;
  program.loop->runUntilIdle();
  program.loop.reset();
}

void activate(GApplication* application, gpointer) {
  GdkDisplay* display = gdk_display_get_default();
  report(std::string("display ") + G_OBJECT_TYPE_NAME(display) +
         (gdk_display_get_default_seat(display) ? "" : " without a seat"));
  program.loop = std::make_unique<MainLoop>();
  GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(application));
  program.window = window;
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  ui::SubmittedLogin login{std::make_unique<ui::LoginPage>(nullptr), "demo", "demo-password-1", nullptr};
  program.root = &ui::VeltApp::create(dependencies(), std::move(login));
  program.root->state().addListener(follow);
  // The root goes with its widget; a look the journey left pending finds
  // none then.
  g_signal_connect(program.root->widget(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { program.root = nullptr; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), program.root->widget());
  gtk_widget_show_all(window);
  program.root->catchExitSignals();
  if (program.action == "journey") {
    watchFrames(window);
    advance();
  }
}

int runProgram(int argc, char** argv) {
  if (argc != 6) return 2;
  // A job of its own, as a program started from a terminal is.
  ::setpgid(0, 0);
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  program.world = readWorld(argv[2]);
  program.mode = std::string(argv[3]) == "system" ? ConnectionMode::systemProxy : ConnectionMode::localProxy;
  program.action = argv[4];
  program.status = std::fopen(argv[5], "a");
  if (!program.status) return 2;
  ui::setAssetsDirectory(VELT_FAULT_ASSETS_DIR);
  ui::registerAppFonts(VELT_FAULT_ASSETS_DIR);
  velt_seatless_display_prepare();
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
  g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), nullptr);
  char* noArguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, noArguments);
  g_object_unref(application);
  report("exit " + std::to_string(status));
  return status;
}

// --- The device identity on a storage directory that cannot take it -------

bool writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount namespace of this process's own: directly as root, else as root
// of a user namespace of its own.
bool ownMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  writeFile("/proc/self/setgroups", "deny");
  return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int runIdentity(const std::string& how) {
  if (!ownMountNamespace() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("unsupported: no mount namespace (%s)\n", std::strerror(errno));
    return 0;
  }
  char pattern[] = "/tmp/velt-identity-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path home = pattern;
  if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    std::printf("unsupported: no tmpfs (%s)\n", std::strerror(errno));
    return 0;
  }
  const fs::path storage = home / "velt-client";
  fs::create_directories(storage);
  fs::permissions(storage, fs::perms::owner_all);
  if (how == "read-only") {
    if (::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
  } else {
    // Every block taken.
    std::ofstream filler(home / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);

  int status = 0;
  {
    MainLoop loop;
    VpnStateDependencies dependencies;
    dependencies.createCore = []() -> std::shared_ptr<CoreAdapter> { return nullptr; };
    dependencies.createSystemEvents = []() -> std::shared_ptr<SystemEvents> { return nullptr; };
    auto state = std::make_shared<VpnState>(dependencies);
    bool done = false;
    asio::co_spawn(loop.executor(), state->initialize(), [&](std::exception_ptr error) {
      if (error) status = 1;
      done = true;
    });
    while (!done) loop.iterate(true);
    std::printf("%s\n", state->notice.value_or("(no notice)").c_str());
    state->dispose();
    loop.runUntilIdle();
  }
  std::string left;
  for (const auto& entry : fs::directory_iterator(storage)) left += (left.empty() ? "" : " ") + entry.path().filename().string();
  std::printf("left: %s\n", left.empty() ? "(nothing)" : left.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "program") return runProgram(argc, argv);
  if (mode == "identity" && argc == 3) return runIdentity(argv[2]);
  std::fprintf(stderr,
               "usage: fault_program program WORLD local|system connect|measure|journey STATUS\n"
               "       fault_program identity read-only|full\n");
  return 2;
}
