#include "app/ui/dialog_response.h"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtkmm/dialog.h>

#include "app/loop/async.h"

namespace velt::ui {

namespace {

template <typename Token>
auto asyncResponse(Gtk::Dialog& dialog, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<int>)>(
      [&dialog](auto handler) {
        using Handler = decltype(handler);
        // Whichever comes first, the answer or the dialog's end, completes
        // the wait; the other finds nothing left to do.
        struct Pending {
          std::optional<Handler> handler;
          sigc::connection response;

          void complete(std::optional<int> answer) {
            if (!handler) return;
            Handler done = std::move(*handler);
            handler.reset();
            response.disconnect();
            auto executor = asio::get_associated_executor(done, loopExecutor());
            asio::post(executor, [done = std::move(done), answer]() mutable { std::move(done)(answer); });
          }
        };
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        pending->response =
            dialog.signal_response().connect([weak = std::weak_ptr<Pending>(pending)](int answer) {
              if (auto alive = weak.lock()) alive->complete(answer);
            });
        dialog.add_destroy_notify_callback(new std::shared_ptr<Pending>(pending), [](void* data) -> void* {
          auto* held = static_cast<std::shared_ptr<Pending>*>(data);
          (*held)->complete(std::nullopt);
          delete held;
          return nullptr;
        });
      },
      token);
}

}  // namespace

asio::awaitable<std::optional<int>> dialogResponse(Gtk::Dialog& dialog) {
  co_return co_await asyncResponse(dialog, asio::use_awaitable);
}

}  // namespace velt::ui
