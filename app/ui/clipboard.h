#pragma once
// The system clipboard without a nested main loop: writing takes ownership
// and then waits, on the one loop, until a read of the clipboard returns
// the text, so the caller knows the text is really there.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

typedef struct _GtkClipboard GtkClipboard;

namespace velt::ui {

namespace asio = boost::asio;

// The CLIPBOARD selection of the default display.
GtkClipboard* systemClipboard();

// The clipboard's text, or none when it holds no text. Not cancellable; the
// toolkit always answers.
asio::awaitable<std::optional<std::string>> readClipboardText(GtkClipboard* clipboard);

// Puts `text` on the clipboard and completes once a read gives it back.
asio::awaitable<void> writeClipboardText(GtkClipboard* clipboard, std::string text);

}  // namespace velt::ui
