#pragma once
// Awaiting a dialog's answer on the one loop, without a nested main loop.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <gtk/gtk.h>

namespace velt::ui {

namespace asio = boost::asio;

// Completes with the next response of `dialog`, or with none when the
// dialog is destroyed first. Resumes as a step of its own, never inside the
// toolkit's signal emission. Not cancellable: the dialog always answers or
// goes away.
asio::awaitable<std::optional<int>> dialogResponse(GtkDialog* dialog);

}  // namespace velt::ui
