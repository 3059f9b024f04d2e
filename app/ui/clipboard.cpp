/*
 * Turns GTK's callback-style clipboard text request into an asio awaitable. The completion handler
 * is moved to the heap and passed as GTK's user data. GTK's callback takes it back, frees the
 * holder, and posts the completion to the handler's executor, falling back to loopExecutor.
 * Writing sets the text and then awaits such a read.
 */
#include "app/ui/clipboard.h"

#include <gtk/gtk.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/loop/async.h"

namespace velt::ui {

namespace {

template <typename Token>
auto asyncRequestText(GtkClipboard* clipboard, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<std::string>)>(
      [clipboard](auto handler) {
        using Handler = decltype(handler);
        // A capturing lambda cannot pass through GTK's C callback, so the handler travels as a
        // heap pointer. The callback deletes it exactly once, after moving it out.
        auto* pending = new Handler(std::move(handler));
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
              auto* stored = static_cast<Handler*>(data);
              Handler handler = std::move(*stored);
              delete stored;
              std::optional<std::string> value;
              // A null text from GTK becomes an empty optional, never an empty string.
              if (text) value.emplace(text);
              // Resume the coroutine as its own step, not inside GTK's
              // selection callback.
              auto executor = asio::get_associated_executor(handler, loopExecutor());
              asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                std::move(handler)(std::move(value));
              });
            },
            pending);
      },
      token);
}

}  // namespace

GtkClipboard* systemClipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

asio::awaitable<std::optional<std::string>> readClipboardText(GtkClipboard* clipboard) {
  co_return co_await asyncRequestText(clipboard, asio::use_awaitable);
}

asio::awaitable<void> writeClipboardText(GtkClipboard* clipboard, std::string text) {
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // The read's result is discarded; awaiting it only holds completion until GTK has answered a
  // request made after the set.
  co_await readClipboardText(clipboard);
}

}  // namespace velt::ui
