#pragma once
// The card at the top of the catalog page: what the connection is doing,
// disconnect or cancel, the batch measurement, the details of a verified
// connection (duration, observed exit, local proxy address to copy), the
// no-core line, and the quota banner or the automatic choice. It keeps no
// state of its own apart from whether its details are expanded.

#include <string>

#include <gtk/gtk.h>

#include "app/start/shared_widgets.h"
#include "app/ui/connection_rules.h"

namespace velt::ui {

class Dashboard;

class ConnectionCard : public OwnedWidget {
 public:
  explicit ConnectionCard(Dashboard& dashboard);
  void sync();

  // The text the copy button puts on the clipboard ("127.0.0.1:port").
  std::string proxyAddress() const { return _proxyAddress; }

 private:
  static void onDisconnectClicked(GtkButton* button, gpointer self);
  static void onMeasureClicked(GtkButton* button, gpointer self);
  static void onCopyClicked(GtkButton* button, gpointer self);
  static void onAutomaticClicked(GtkButton* button, gpointer self);

  void disconnect();
  void toggleMeasurement();
  void copyProxyAddress();
  void connectAutomatically();
  void syncDetails();

  Dashboard& _dashboard;
  std::string _proxyAddress;
  bool _hadEvidence = false;
  int _iconConnected = -1;  // the icon shown: -1 none yet

  GtkImage* _icon;
  GtkLabel* _title;
  GtkWidget* _disconnect;
  GtkLabel* _node;
  GtkLabel* _mode;
  GtkWidget* _measure;
  GtkLabel* _measureLabel;
  GtkExpander* _details;
  GtkLabel* _duration;
  GtkLabel* _exit;
  GtkWidget* _copy;
  GtkLabel* _copyLabel;
  GtkWidget* _noCore;
  ErrorBanner _quota;
  GtkWidget* _automatic;
};

}  // namespace velt::ui
