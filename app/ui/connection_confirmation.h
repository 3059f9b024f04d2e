#pragma once
// The question asked before a connection that changes the desktop's proxy
// settings, and the connection flows that ask it (a node from its details
// sheet, and the automatic choice).

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <gtk/gtk.h>

#include "app/model/models.h"
#include "app/ui/widgets.h"

namespace velt {
class VpnState;
}

namespace velt::ui {

namespace asio = boost::asio;

class VeltApp;

// "启用当前用户系统代理？" with "取消" and "连接". Modal, answered through
// its response signal: accept for "连接", anything else is no.
class ConnectionModeDialog : public ScreenDialog {
 public:
  explicit ConnectionModeDialog(GtkWindow* parent);
};

// Yes without asking unless the state's mode is systemProxy or pac; then
// the dialog's answer. Yes only when the answer is "连接" and the dashboard
// (`dashboardAlive`) is still shown. `app` must be alive when called; the
// wait checks `app`'s own token before touching it again.
asio::awaitable<bool> confirmConnectionMode(VeltApp& app, std::weak_ptr<void> dashboardAlive);

// The confirmation, then `VpnState::connect(node)`. Run it with
// `VpnState::launch`.
asio::awaitable<void> connectNode(VeltApp& app, std::weak_ptr<void> dashboardAlive, NodeEntry node);

// The confirmation, then `VpnState::connectAutomatically()`.
asio::awaitable<void> connectAutomatically(VeltApp& app, std::weak_ptr<void> dashboardAlive);

}  // namespace velt::ui
