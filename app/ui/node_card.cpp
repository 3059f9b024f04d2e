#include "app/ui/node_card.h"

#include <atk/atk.h>

#include "app/ui/flag_images.h"
#include "app/ui/texts.h"
#include "app/ui/widgets.h"

namespace velt::ui {

NodeCard::NodeCard(std::function<void(const std::string&)> onOpen, std::function<void(const std::string&)> onFavorite)
    : _onOpen(std::move(onOpen)), _onFavorite(std::move(onFavorite)),
      _column(Gtk::ORIENTATION_VERTICAL, 4) {
  _body.get_style_context()->add_class("node-card");
  _body.set_relief(Gtk::RELIEF_NONE);
  _body.signal_clicked().connect([this] {
    if (!_id.empty()) _onOpen(_id);
  });

  _column.set_valign(Gtk::ALIGN_CENTER);
  _flag.set_size_request(flagWidth, flagHeight);
  _nameLabel.set_justify(Gtk::JUSTIFY_CENTER);
  _nameLabel.set_line_wrap(true);
  _nameLabel.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _nameLabel.set_lines(2);
  _nameLabel.set_ellipsize(Pango::ELLIPSIZE_END);
  _nameLabel.set_max_width_chars(12);
  _nameLabel.get_style_context()->add_class("title-medium");
  _nameLabel.get_style_context()->add_class("title-bold");
  _nameLabel.get_style_context()->add_class("node-name");
  _status.set_single_line_mode(true);
  _status.set_ellipsize(Pango::ELLIPSIZE_END);
  _status.get_style_context()->add_class("status-word");
  _line.set_single_line_mode(true);
  _line.set_ellipsize(Pango::ELLIPSIZE_END);
  _line.get_style_context()->add_class("body-small");
  _column.pack_start(_flag, Gtk::PACK_SHRINK);
  _column.pack_start(_nameLabel, Gtk::PACK_SHRINK);
  _column.pack_start(_status, Gtk::PACK_SHRINK);
  _column.pack_start(_line, Gtk::PACK_SHRINK);
  // Room for the star, so a long name never runs under it.
  _column.set_margin_start(20);
  _column.set_margin_end(20);
  _body.add(_column);
  add(_body);

  _star.get_style_context()->add_class("icon-button");
  _star.get_style_context()->add_class("favorite-star");
  _star.set_relief(Gtk::RELIEF_NONE);
  _star.set_focus_on_click(false);
  _star.set_halign(Gtk::ALIGN_END);
  _star.set_valign(Gtk::ALIGN_START);
  _star.set_margin_top(2);
  _star.set_margin_end(2);
  _star.set_image(_starIcon);
  _star.signal_clicked().connect([this] {
    if (!_id.empty()) _onFavorite(_id);
  });
  add_overlay(_star);
  show_all();
}

void NodeCard::setId(const std::string& id) {
  if (id == _id) return;
  _id = id;
  _configured = false;
  // A card kept for reuse answers to no node's name.
  const std::string prefix = id.empty() ? std::string() : "node-" + id;
  identify(_body, prefix);
  identify(_flag, id.empty() ? prefix : prefix + "-flag");
  identify(_star, id.empty() ? prefix : prefix + "-favorite");
}

int NodeCard::heightFor(const std::string& name, int width) {
  setText(_nameLabel, name);
  int minimum = 0;
  int natural = 0;
  get_preferred_height_for_width(width, minimum, natural);
  return natural;
}

void NodeCard::update(const NodeEntry& node, const NodeFacts& facts) {
  const bool textsChanged = !_configured || node.name != _name || node.country != _country;
  if (textsChanged) updateTexts(node);
  if (textsChanged || !(facts == _facts)) updateFacts(facts);
  _configured = true;
}

void NodeCard::updateTexts(const NodeEntry& node) {
  if (!_configured || node.country != _country) {
    const std::string shownCountry = countryName(node.country);
    Glib::RefPtr<Gdk::Pixbuf> image;
    if (const auto code = flagCode(node.country)) image = flagImage(*code);
    if (image) {
      _flag.set(image);
    } else {
      _flag.set_from_icon_name("velt-web-browser-symbolic", Gtk::ICON_SIZE_DND);
      _flag.set_pixel_size(flagHeight);
    }
    setAccessibleName(_flag, shownCountry);
  }
  _name = node.name;
  _country = node.country;
  setText(_nameLabel, _name);
}

void NodeCard::updateFacts(const NodeFacts& facts) {
  const bool first = !_configured;
  const std::string word = statusWord(facts);
  const std::string line = measurementLine(facts);
  setText(_status, word);
  setText(_line, line);
  auto statusStyle = _status.get_style_context();
  if (statusHighlighted(facts)) {
    statusStyle->add_class("active");
  } else {
    statusStyle->remove_class("active");
  }
  if (first || facts.connected != _facts.connected) {
    auto bodyStyle = _body.get_style_context();
    if (facts.connected) {
      bodyStyle->add_class("connected");
    } else {
      bodyStyle->remove_class("connected");
    }
  }
  if (first || facts.favorite != _facts.favorite) {
    _starIcon.set_from_icon_name(facts.favorite ? "velt-starred-symbolic" : "velt-non-starred-symbolic", Gtk::ICON_SIZE_BUTTON);
    _star.set_tooltip_text(facts.favorite ? "取消收藏" : "收藏");
  }
  setAccessibleName(_star, (facts.favorite ? "取消收藏 " : "收藏 ") + _name);
  setAccessibleName(_body, "查看节点详情：" + _name + "，" + word + "，" + line);
  _facts = facts;
}

}  // namespace velt::ui
