#pragma once
// The second destination: the account's usage against its quota and every
// catalog node's server traffic against its plan. Node rows are keyed by
// node id and reused across syncs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/models.h"
#include "app/ui/widgets.h"

namespace velt::ui {

class Dashboard;

// The texts of one node row: used and quota amounts with the stale suffix,
// and whether a bar is shown (both figures present).
struct ServerTrafficTexts {
  std::string amounts;
  std::optional<double> barFraction;
};
ServerTrafficTexts serverTrafficTexts(const std::optional<ServerTraffic>& traffic);

// "已用 …" line of the account block.
std::string accountUsageText(const Usage& usage);

// A thin bar filled to used ÷ quota, held between 0 and 1.
class UsageBar : public OwnedWidget {
 public:
  UsageBar();
  void set(std::int64_t used, std::int64_t quota, const std::string& label);
};

class UsagePage : public OwnedWidget {
 public:
  explicit UsagePage(Dashboard& dashboard);
  void sync();

 private:
  struct Row {
    GtkWidget* box = nullptr;
    GtkLabel* name = nullptr;
    GtkLabel* amounts = nullptr;
    std::unique_ptr<UsageBar> bar;
  };
  Row makeRow(const std::string& id);

  Dashboard& _dashboard;
  GtkWidget* _noUsage;
  GtkWidget* _accountCard;
  GtkLabel* _accountLine;
  UsageBar _accountBar;
  GtkWidget* _noNodes;
  GtkWidget* _rows;
  std::map<std::string, Row> _rowsById;
  // The row order of the last sync: rows are moved only when it changes,
  // since moving every row on every pass grows with the square of the
  // catalog.
  std::vector<std::string> _order;
};

}  // namespace velt::ui
