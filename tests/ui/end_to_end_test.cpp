// The whole road in the real window: sign in, open a node, connect through
// the real supervisor and the stand-in core to a stand-in node, fetch a
// page through the local proxy the card shows, disconnect, nothing left
// running.

#include <csignal>

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include "app/api/http_client.h"
#include "app/ui/node_details.h"
#include "tests/support/node_world.h"
#include "tests/ui/ui_fixture.h"
#include "velt/build_settings.h"

namespace velt::test {
namespace {

class EndToEnd : public UiTest {
 protected:
  EndToEnd() {
    makeCore = [this] {
      supervisor = std::make_shared<DesktopXray>(world.xraySettings(systemClock()));
      return supervisor;
    };
  }

  std::string label(const std::string& name) { return find<Gtk::Label>(name).get_text(); }

  // GET https://<trace host>/cdn-cgi/trace through the HTTP proxy at
  // `address` ("127.0.0.1:port"), as a browser pointed at it would.
  std::string fetchTrace(const std::string& address) {
    HttpClient::Options options;
    options.extraTrustPem = world.hosts.certificates().caPem;
    options.proxy = "PROXY " + address;
    HttpClient client(options);
    return loop.run([](HttpClient& client) -> asio::awaitable<std::string> {
      const boost::urls::url url("https://" + std::string(build::traceHost) + "/cdn-cgi/trace");
      auto request = co_await client.open(HttpMethod::get, url);
      co_await request->send();
      std::string body;
      while (auto chunk = co_await request->readChunk()) body += *chunk;
      co_return body;
    }(client));
  }

  NodeWorld world{server.controller().fixture()};
  std::shared_ptr<DesktopXray> supervisor;
};

TEST_F(EndToEnd, ConnectsFromTheWindowFetchesThroughTheLocalProxyAndDisconnects) {
  start();
  signIn();
  EXPECT_EQ(label("compact-connection-title"), "未连接");

  press("node-jp-tokyo-01");
  settle();
  auto* sheet = dynamic_cast<ui::NodeDetailsSheet*>(app->openDialog());
  ASSERT_NE(sheet, nullptr);
  auto* connect = dynamic_cast<Gtk::Button*>(findWidget(*Glib::wrap(sheet->dialog()), "compact-node-connect"));
  ASSERT_NE(connect, nullptr);
  ASSERT_TRUE(connect->is_sensitive());
  connect->clicked();

  waitFor([&] { return state().phase == ConnectionPhase::connected || state().phase == ConnectionPhase::failed; });
  settle();
  ASSERT_EQ(state().phase, ConnectionPhase::connected) << state().notice.value_or("");
  EXPECT_EQ(label("compact-connection-title"), "已连接");
  EXPECT_EQ(label("compact-connection-node"), "东京 01 · 日本");
  EXPECT_EQ(label("compact-connection-exit"), "观测出口：127.0.0.11 / JP");
  EXPECT_EQ(find<Gtk::Button>("compact-disconnect").get_label(), "断开");

  // A page fetched through the address the card shows leaves at the node's
  // exit.
  const std::string address = visibleTexts(find("compact-copy-proxy")).back();
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  const auto trace = fetchTrace(address);
  EXPECT_NE(trace.find("ip=127.0.0.11\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("loc=JP\n"), std::string::npos) << trace;

  const int pid = *supervisor->corePid();
  press("compact-disconnect");
  waitFor([&] { return state().phase == ConnectionPhase::disconnected; });
  settle();
  EXPECT_EQ(label("compact-connection-title"), "未连接");
  EXPECT_FALSE(shown("compact-disconnect"));
  EXPECT_EQ(supervisor->corePid(), std::nullopt);
  waitFor([&] { return ::kill(pid, 0) != 0; });
  for (const auto& [id, node] : world.nodes) EXPECT_EQ(node->openConnections(), 0u) << id;
}

}  // namespace
}  // namespace velt::test
