#include "app/ui/node_card.h"

#include "app/start/icon_image.h"
#include "app/ui/flag_images.h"
#include "app/ui/texts.h"
#include "app/ui/widgets.h"

namespace velt::ui {

namespace {

GtkLabel* singleLine(const char* styleClass) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  addClasses(label, {styleClass});
  return GTK_LABEL(label);
}

}  // namespace

NodeCard::NodeCard(std::function<void(const std::string&)> onOpen, std::function<void(const std::string&)> onFavorite)
    : OwnedWidget(gtk_overlay_new()), _onOpen(std::move(onOpen)), _onFavorite(std::move(onFavorite)) {
  _body = gtk_button_new();
  addClasses(_body, {"node-card"});
  gtk_button_set_relief(GTK_BUTTON(_body), GTK_RELIEF_NONE);
  g_signal_connect(_body, "clicked", G_CALLBACK(onBodyClicked), this);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* flag = gtk_image_new();
  gtk_widget_set_size_request(flag, flagWidth, flagHeight);
  _flag = GTK_IMAGE(flag);
  GtkWidget* name = gtk_label_new(nullptr);
  _nameLabel = GTK_LABEL(name);
  gtk_label_set_justify(_nameLabel, GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(_nameLabel, TRUE);
  gtk_label_set_line_wrap_mode(_nameLabel, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(_nameLabel, 2);
  gtk_label_set_ellipsize(_nameLabel, PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(_nameLabel, 12);
  addClasses(name, {"title-medium", "title-bold", "node-name"});
  _status = singleLine("status-word");
  _line = singleLine("body-small");
  pack(column, flag);
  pack(column, name);
  pack(column, GTK_WIDGET(_status));
  pack(column, GTK_WIDGET(_line));
  // Room for the star, so a long name never runs under it.
  gtk_widget_set_margin_start(column, 20);
  gtk_widget_set_margin_end(column, 20);
  gtk_container_add(GTK_CONTAINER(_body), column);
  gtk_container_add(GTK_CONTAINER(widget()), _body);

  _star = gtk_button_new();
  addClasses(_star, {"icon-button", "favorite-star"});
  gtk_button_set_relief(GTK_BUTTON(_star), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(_star, FALSE);
  gtk_widget_set_halign(_star, GTK_ALIGN_END);
  gtk_widget_set_valign(_star, GTK_ALIGN_START);
  gtk_widget_set_margin_top(_star, 2);
  gtk_widget_set_margin_end(_star, 2);
  // The image as the button's only child, with the class GTK gives a
  // button showing only an image: the same look without the box and label
  // GTK makes around a button's image, which cost a card as much as its
  // name and status lines.
  GtkWidget* starIcon = gtk_image_new();
  _starIcon = GTK_IMAGE(starIcon);
  addClasses(_star, {"image-button"});
  gtk_container_add(GTK_CONTAINER(_star), starIcon);
  g_signal_connect(_star, "clicked", G_CALLBACK(onStarClicked), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(widget()), _star);
  gtk_widget_show_all(widget());
}

// The buttons go with the card's tree and are not pressed while it is
// destroyed; the grid's end may have destroyed them already.
NodeCard::~NodeCard() = default;

void NodeCard::onBodyClicked(GtkButton*, gpointer data) {
  auto* self = static_cast<NodeCard*>(data);
  if (!self->_id.empty()) self->_onOpen(self->_id);
}

void NodeCard::onStarClicked(GtkButton*, gpointer data) {
  auto* self = static_cast<NodeCard*>(data);
  if (!self->_id.empty()) self->_onFavorite(self->_id);
}

void NodeCard::setId(const std::string& id) {
  if (id == _id) return;
  _id = id;
  _configured = false;
  // A card kept for reuse answers to no node's name.
  const std::string prefix = id.empty() ? std::string() : "node-" + id;
  identify(_body, prefix);
  identify(GTK_WIDGET(_flag), id.empty() ? prefix : prefix + "-flag");
  identify(_star, id.empty() ? prefix : prefix + "-favorite");
}

int NodeCard::heightFor(const std::string& name, int width) {
  setLabelText(_nameLabel, name);
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height_for_width(widget(), width, &minimum, &natural);
  return natural;
}

void NodeCard::update(const NodeEntry& node, const NodeFacts& facts) {
  const bool textsChanged = !_configured || node.name != _name || node.country != _country;
  if (textsChanged) updateTexts(node);
  if (textsChanged || !(facts == _facts)) updateFacts(facts);
  _configured = true;
}

void NodeCard::updateTexts(const NodeEntry& node) {
  // The flag stays when the card's next node is of the same country.
  if (!_flagCountry || node.country != *_flagCountry) {
    const std::string shownCountry = countryName(node.country);
    GdkPixbuf* image = nullptr;
    if (const auto code = flagCode(node.country)) image = flagImage(*code);
    if (image) {
      gtk_image_set_from_pixbuf(_flag, image);
    } else {
      // The size first: the drawing is picked for it.
      gtk_image_set_pixel_size(_flag, flagHeight);
      setIconImage(_flag, "velt-web-browser-symbolic", GTK_ICON_SIZE_DND);
    }
    setAccessibleName(GTK_WIDGET(_flag), shownCountry);
    _flagCountry = node.country;
  }
  _name = node.name;
  _country = node.country;
  setLabelText(_nameLabel, _name);
}

void NodeCard::updateFacts(const NodeFacts& facts) {
  const bool first = !_configured;
  const std::string word = statusWord(facts);
  const std::string line = measurementLine(facts);
  setLabelText(_status, word);
  setLabelText(_line, line);
  setClass(GTK_WIDGET(_status), "active", statusHighlighted(facts));
  if (first || facts.connected != _facts.connected) setClass(_body, "connected", facts.connected);
  // A card given to another node mostly shows the same star: loading the
  // icon again would decode its image again.
  if (_starShown != facts.favorite) {
    setIconImage(_starIcon, facts.favorite ? "velt-starred-symbolic" : "velt-non-starred-symbolic",
                 GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(_star, facts.favorite ? "取消收藏" : "收藏");
    _starShown = facts.favorite;
  }
  setAccessibleName(_star, (facts.favorite ? "取消收藏 " : "收藏 ") + _name);
  setAccessibleName(_body, "查看节点详情：" + _name + "，" + word + "，" + line);
  _facts = facts;
}

}  // namespace velt::ui
