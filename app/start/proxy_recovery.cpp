/*
 * Runs the guard program once with the argument "recover", standard output piped and standard
 * error discarded, and reads its output without blocking the loop. The first word of that output
 * becomes the answer. Spawn failure or no output both give an empty answer. A heap-held shared
 * pointer keeps the object alive until the guard finishes. The restored callback fires at most
 * once, from whichever of the answer or setOnRestored comes second.
 */
#include "app/start/proxy_recovery.h"

#include <gio/gio.h>

#include <utility>

namespace velt::ui {

namespace {

constexpr const char* kGuardProgram = "velt-proxy-guard";

// Builds the guard's path from the directory of the resolved /proc/self/exe link; if the link
// cannot be read, only the bare program name is returned.
std::string besideProgram() {
  g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (!self) return kGuardProgram;
  g_autofree gchar* directory = g_path_get_dirname(self);
  g_autofree gchar* path = g_build_filename(directory, kGuardProgram, nullptr);
  return path;
}

// The first word of the guard's answer.
std::string firstWord(const char* output) {
  std::string word;
  // Stops at the end of the text, a newline or a space: "restored\nmore" gives "restored"; null or
  // empty output gives "".
  for (const char* c = output; c && *c && *c != '\n' && *c != ' '; ++c) word.push_back(*c);
  return word;
}

}  // namespace

ProxyRecovery::ProxyRecovery(std::string program) : _program(std::move(program)) {}

void ProxyRecovery::run() {
  // Repeated calls return here, so at most one guard process is ever started.
  if (_started) return;
  _started = true;
  const std::string program = _program.empty() ? besideProgram() : _program;
  g_autoptr(GError) error = nullptr;
  GSubprocess* process = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
      program.c_str(), "recover", nullptr);
  // A spawn failure answers with an empty word at once, inside run itself.
  if (!process) {
    _answered({});
    return;
  }
  // The call keeps this object alive until the answer came.
  auto* self = new std::shared_ptr<ProxyRecovery>(shared_from_this());
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap shared pointer so it is freed when this callback returns, releasing
        // the object's keep-alive.
        std::unique_ptr<std::shared_ptr<ProxyRecovery>> recovery(static_cast<std::shared_ptr<ProxyRecovery>*>(data));
        g_autofree gchar* output = nullptr;
        g_autoptr(GError) failure = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &output, nullptr, &failure);
        (*recovery)->_answered(output ? firstWord(output) : std::string());
        // Drops the reference g_subprocess_new returned.
        g_object_unref(source);
      },
      self);
}

// The answer is stored even with no receiver, so a later setOnRestored can still report it.
void ProxyRecovery::_answered(std::string word) {
  _answer = std::move(word);
  if (*_answer == "restored" && _onRestored && !_reported) {
    _reported = true;
    _onRestored();
  }
}

// Passing nullptr, as StartRoot does before handing over, leaves no receiver, so a later answer
// reports nothing until another is set.
void ProxyRecovery::setOnRestored(std::function<void()> onRestored) {
  _onRestored = std::move(onRestored);
  if (_answer && *_answer == "restored" && _onRestored && !_reported) {
    _reported = true;
    _onRestored();
  }
}

}  // namespace velt::ui
