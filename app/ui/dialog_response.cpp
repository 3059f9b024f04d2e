#include "app/ui/dialog_response.h"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/loop/async.h"

namespace velt::ui {

namespace {

template <typename Token>
auto asyncResponse(GtkDialog* dialog, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<int>)>(
      [dialog](auto handler) {
        using Handler = decltype(handler);
        // Whichever comes first, the answer or the dialog's end, completes
        // the wait; the other finds nothing left to do.
        struct Pending {
          std::optional<Handler> handler;
          GtkDialog* dialog = nullptr;
          gulong response = 0;

          void complete(std::optional<int> answer) {
            if (!handler) return;
            Handler done = std::move(*handler);
            handler.reset();
            if (response != 0) g_signal_handler_disconnect(dialog, response);
            response = 0;
            auto executor = asio::get_associated_executor(done, loopExecutor());
            asio::post(executor, [done = std::move(done), answer]() mutable { std::move(done)(answer); });
          }
        };
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        pending->dialog = dialog;
        // The handler's data holds the pending wait; it goes when the
        // handler is disconnected, at the answer or with the dialog.
        pending->response = g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog*, gint answer, gpointer data) {
              auto held = *static_cast<std::shared_ptr<Pending>*>(data);
              held->complete(answer);
            }),
            new std::shared_ptr<Pending>(pending),
            [](gpointer data, GClosure*) {
              auto* held = static_cast<std::shared_ptr<Pending>*>(data);
              // Disconnected by the dialog's end: the wait ends unanswered.
              (*held)->response = 0;
              (*held)->complete(std::nullopt);
              delete held;
            },
            GConnectFlags(0));
      },
      token);
}

}  // namespace

asio::awaitable<std::optional<int>> dialogResponse(GtkDialog* dialog) {
  co_return co_await asyncResponse(dialog, asio::use_awaitable);
}

}  // namespace velt::ui
