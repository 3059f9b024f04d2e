#pragma once
// One card of the catalog grid: flag, name, status word and measurement
// line on a button that opens the node's details, with the favourite star
// in the top-right corner. The grid gives a card to one node at a time and
// updates it in place; `update` touches only what changed.

#include <functional>
#include <optional>
#include <string>

#include "app/model/models.h"
#include "app/start/shared_widgets.h"
#include "app/ui/catalog_rules.h"

namespace velt::ui {

class NodeCard : public OwnedWidget {
 public:
  // `onOpen` and `onFavorite` receive the card's node id.
  NodeCard(std::function<void(const std::string&)> onOpen, std::function<void(const std::string&)> onFavorite);
  ~NodeCard();

  // The node the card is for; empty while the card is kept for reuse.
  const std::string& id() const noexcept { return _id; }
  // Gives the card to another node (names its parts after it); the next
  // `update` shows the node afresh.
  void setId(const std::string& id);

  // Shows `node` with `facts`; cheap when nothing changed.
  void update(const NodeEntry& node, const NodeFacts& facts);

  // The height the card needs at `width` for a node called `name`; the
  // grid asks a card kept for measuring, which shows no node.
  int heightFor(const std::string& name, int width);

 private:
  static void onBodyClicked(GtkButton* button, gpointer self);
  static void onStarClicked(GtkButton* button, gpointer self);
  void updateTexts(const NodeEntry& node);
  void updateFacts(const NodeFacts& facts);

  std::string _id;
  std::function<void(const std::string&)> _onOpen;
  std::function<void(const std::string&)> _onFavorite;
  std::string _name;
  std::string _country;
  NodeFacts _facts;
  bool _configured = false;
  // What the flag and the star show, whichever node the card had then.
  std::optional<std::string> _flagCountry;
  std::optional<bool> _starShown;

  GtkWidget* _body;
  GtkImage* _flag;
  GtkLabel* _nameLabel;
  GtkLabel* _status;
  GtkLabel* _line;
  GtkWidget* _star;
  GtkImage* _starIcon;
};

}  // namespace velt::ui
