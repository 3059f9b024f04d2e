#pragma once
// One card of the catalog grid: flag, name, status word and measurement
// line on a button that opens the node's details, with the favourite star
// in the top-right corner. Cards are kept by node id and updated in place;
// `update` touches only what changed.

#include <cstdint>
#include <functional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include "app/model/models.h"
#include "app/ui/catalog_rules.h"

namespace velt::ui {

class NodeCard : public Gtk::Overlay {
 public:
  // `onOpen` and `onFavorite` receive the card's node id.
  NodeCard(std::string id, std::function<void(const std::string&)> onOpen,
           std::function<void(const std::string&)> onFavorite);

  const std::string& id() const noexcept { return _id; }

  // Shows `node` with `facts`; cheap when nothing changed.
  void update(const NodeEntry& node, const NodeFacts& facts);

  // The lower-cased text a search looks in, made when the node's texts
  // change and only when a search asks for it.
  const std::string& searchText();

  // The sync pass that last saw this node in the catalog.
  std::uint64_t seen = 0;

 private:
  void updateTexts(const NodeEntry& node);
  void updateFacts(const NodeFacts& facts);

  std::string _id;
  std::function<void(const std::string&)> _onOpen;
  std::function<void(const std::string&)> _onFavorite;
  std::string _name;
  std::string _country;
  std::string _searchText;
  bool _searchTextCurrent = false;
  NodeFacts _facts;
  bool _configured = false;

  Gtk::Button _body;
  Gtk::Box _column;
  Gtk::Image _flag;
  Gtk::Label _nameLabel;
  Gtk::Label _status;
  Gtk::Label _line;
  Gtk::Button _star;
  Gtk::Image _starIcon;
};

}  // namespace velt::ui
