#pragma once
// The card at the top of the catalog page: what the connection is doing,
// disconnect or cancel, the batch measurement, the details of a verified
// connection (duration, observed exit, local proxy address to copy), the
// no-core line, and the quota banner or the automatic choice. It keeps no
// state of its own apart from whether its details are expanded.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/expander.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "app/ui/connection_rules.h"
#include "app/ui/widgets.h"

namespace velt::ui {

class Dashboard;

class ConnectionCard : public Gtk::Box {
 public:
  explicit ConnectionCard(Dashboard& dashboard);
  void sync();

  // The text the copy button puts on the clipboard ("127.0.0.1:port").
  std::string proxyAddress() const { return _proxyAddress; }

 private:
  void disconnect();
  void toggleMeasurement();
  void copyProxyAddress();
  void connectAutomatically();
  void syncDetails();

  Dashboard& _dashboard;
  std::string _proxyAddress;
  bool _hadEvidence = false;
  int _iconConnected = -1;  // the icon shown: -1 none yet

  Gtk::Box _row;
  Gtk::Image _icon;
  Gtk::Label _title;
  Gtk::Button _disconnect;
  Gtk::Label _node;
  Gtk::Label _mode;
  Gtk::Button _measure;
  Gtk::Box _measureContent;
  Gtk::Image _measureIcon;
  Gtk::Label _measureLabel;
  Gtk::Expander _details;
  Gtk::Box _detailLines;
  Gtk::Label _duration;
  Gtk::Label _exit;
  Gtk::Button _copy;
  Gtk::Box _copyContent;
  Gtk::Image _copyIcon;
  Gtk::Label _copyLabel;
  Gtk::Label _noCore;
  ErrorBanner _quota;
  Gtk::Button _automatic;
  Gtk::Box _automaticContent;
  Gtk::Image _automaticIcon;
  Gtk::Label _automaticLabel;
};

}  // namespace velt::ui
