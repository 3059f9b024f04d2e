// start_watch SETTLE_MS PROGRAM [ARGUMENT...]
//
// Starts PROGRAM and prints one line "map_ms=T rss_kib=R pss_kib=P": T the
// time from just before exec to the X server's MapNotify of the program's
// first top-level window (one that is not override-redirect), R and P the
// program's resident and proportional set sizes SETTLE_MS after that, from
// /proc/PID/smaps_rollup. Then ends the program (SIGTERM, SIGKILL after
// 5 s). Exit status 0 when the window appeared within 60 s.

#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// Waits for the first MapNotify of a top-level window until `deadline`.
static int await_map(Display* display, double deadline) {
  const int fd = ConnectionNumber(display);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return 1;
    }
    const double left = deadline - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left + 1) < 0 && errno != EINTR) return 0;
  }
}

static long rollup_kib(pid_t pid, const char* field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  char line[256];
  long value = -1;
  const size_t length = strlen(field);
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      value = strtol(line + length + 1, NULL, 10);
      break;
    }
  }
  fclose(file);
  return value;
}

static void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: start_watch SETTLE_MS PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const long settle_ms = strtol(argv[1], NULL, 10);
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "start_watch: no X display\n");
    return 2;
  }
  // Without a window manager every top-level window is a child of the root.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(ConnectionNumber(display));
    execv(argv[2], argv + 2);
    _exit(127);
  }
  if (!await_map(display, start + 60000)) {
    fprintf(stderr, "start_watch: %s mapped no window within 60 s\n", argv[2]);
    end_child(pid);
    return 1;
  }
  const double mapped = now_ms() - start;
  usleep((useconds_t)settle_ms * 1000);
  const long rss = rollup_kib(pid, "Rss");
  const long pss = rollup_kib(pid, "Pss");
  end_child(pid);
  printf("map_ms=%.1f rss_kib=%ld pss_kib=%ld\n", mapped, rss, pss);
  XCloseDisplay(display);
  return 0;
}
