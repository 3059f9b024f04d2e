/*
 * Makes GTK's title-bar window buttons and a password field's Caps Lock warning show the program's
 * own icons instead of theme icons. Title buttons are swapped in two ways: a walk over a title bar
 * that already exists, and a process-wide emission hook on every container "add", which catches
 * buttons GTK builds later. The Caps Lock warning listens to the display's keymap only while its
 * field has the focus. It keeps whether the icon is shown as data on the entry, so repeated
 * requests for the same state change nothing.
 */
#include "app/start/own_icons.h"

#include <string_view>
#include <utility>

#include "app/start/icon_image.h"

namespace velt::ui {

namespace {

// The icons GTK's title bars ask for, and ours.
constexpr std::pair<std::string_view, const char*> titleButtonIcons[] = {
    {"window-close-symbolic", "velt-window-close-symbolic"},
    {"window-minimize-symbolic", "velt-window-minimize-symbolic"},
    {"window-maximize-symbolic", "velt-window-maximize-symbolic"},
    {"window-restore-symbolic", "velt-window-restore-symbolic"},
};

// Object-data key on the entry; a non-null value means our warning icon is currently set, which
// lets showCapsLockWarning skip requests that change nothing.
constexpr const char* capsLockShownKey = "velt-caps-lock-shown";

// Acts only on a button carrying the "titlebutton" style class whose child image was set by icon
// name; images from a pixbuf or a GIcon, and names not in the table, are left as they are.
void ownTitleButtonImage(GtkWidget* button, GtkWidget* child) {
  if (!GTK_IS_BUTTON(button) || !GTK_IS_IMAGE(child)) return;
  if (!gtk_style_context_has_class(gtk_widget_get_style_context(button), "titlebutton")) return;
  if (gtk_image_get_storage_type(GTK_IMAGE(child)) != GTK_IMAGE_ICON_NAME) return;
  const gchar* name = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(child), &name, nullptr);
  if (!name) return;
  for (const auto& [theirs, ours] : titleButtonIcons) {
    // Exact match against GTK's name, e.g. "window-close-symbolic" becomes
    // "velt-window-close-symbolic"; the first match ends the search.
    if (theirs == name) {
      setIconImage(GTK_IMAGE(child), ours, GTK_ICON_SIZE_MENU);
      return;
    }
  }
}

// GTK adds each window button's image to its button as it builds the title
// bar.
gboolean onContainerAdd(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  // For the "add" signal, values[0] is the container the signal was emitted on and values[1] the
  // widget being added.
  if (count >= 2) {
    ownTitleButtonImage(GTK_WIDGET(g_value_get_object(&values[0])), GTK_WIDGET(g_value_get_object(&values[1])));
  }
  // TRUE keeps the hook installed; GLib removes an emission hook whose function returns FALSE.
  return TRUE;
}

// Recurses through the whole tree under the title bar, checking each single-child widget's child
// as a possible title-button image.
void ownTitleButtonsBelow(GtkWidget* widget, gpointer) {
  if (GTK_IS_BIN(widget)) {
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) ownTitleButtonImage(widget, child);
  }
  // The window buttons are the title bar's internal children.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), ownTitleButtonsBelow, nullptr);
}

// The keymap is shared by every widget on the same display.
GdkKeymap* keymapOf(GtkWidget* widget) { return gdk_keymap_get_for_display(gtk_widget_get_display(widget)); }

// The warning is shown only when all three hold: the field is focused, its text is hidden and Caps
// Lock is on.
void updateCapsLockWarning(GtkEntry* entry) {
  GtkWidget* widget = GTK_WIDGET(entry);
  showCapsLockWarning(entry, gtk_widget_has_focus(widget) && !gtk_entry_get_visibility(entry) &&
                                 gdk_keymap_get_caps_lock_state(keymapOf(widget)));
}

void onKeymapChanged(GdkKeymap*, gpointer entry) { updateCapsLockWarning(GTK_ENTRY(entry)); }

void stopListening(GtkWidget* widget) {
  // Removes every keymap handler whose data is this widget, leaving other fields' handlers on the
  // shared keymap in place.
  g_signal_handlers_disconnect_matched(keymapOf(widget), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, widget);
}

gboolean onFocusIn(GtkWidget* widget, GdkEvent*, gpointer) {
  // Only the focused field listens; it stops with the focus or the field.
  stopListening(widget);
  // Connected with the widget as its object, so GObject drops the handler when the widget goes,
  // even without a focus-out.
  g_signal_connect_object(keymapOf(widget), "state-changed", G_CALLBACK(onKeymapChanged), widget, GConnectFlags(0));
  updateCapsLockWarning(GTK_ENTRY(widget));
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

gboolean onFocusOut(GtkWidget* widget, GdkEvent*, gpointer) {
  stopListening(widget);
  showCapsLockWarning(GTK_ENTRY(widget), false);
  return FALSE;
}

// Toggling the field between hidden and shown text re-evaluates the warning at once, without
// waiting for a key.
void onVisibilityChanged(GObject* entry, GParamSpec*, gpointer) { updateCapsLockWarning(GTK_ENTRY(entry)); }

}  // namespace

void useOwnTitleButtonIcons(GtkWindow* window) {
  // A function-local static is initialised once per process, so the hook is added once however
  // many windows call this; that is why calling again is harmless.
  static const bool hooked = [] {
    g_signal_add_emission_hook(g_signal_lookup("add", GTK_TYPE_CONTAINER), 0, onContainerAdd, nullptr, nullptr);
    return true;
  }();
  (void)hooked;
  // A window without a custom title bar has nothing to walk now; the hook still covers title bars
  // added later.
  if (GtkWidget* titlebar = gtk_window_get_titlebar(window)) ownTitleButtonsBelow(titlebar, nullptr);
}

void warnOfCapsLock(GtkEntry* entry) {
  // GTK's own warning would ask the icon theme for caps-lock-symbolic.
  g_object_set(entry, "caps-lock-warning", FALSE, nullptr);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  g_signal_connect(entry, "focus-out-event", G_CALLBACK(onFocusOut), nullptr);
  g_signal_connect(entry, "notify::visibility", G_CALLBACK(onVisibilityChanged), nullptr);
}

// Called from the focus, keymap and visibility handlers above with the desired state.
void showCapsLockWarning(GtkEntry* entry, bool shown) {
  GObject* object = G_OBJECT(entry);
  // Nothing to do when the stored flag already matches, e.g. a keymap change that leaves Caps Lock
  // on.
  if (shown == (g_object_get_data(object, capsLockShownKey) != nullptr)) return;
  g_object_set_data(object, capsLockShownKey, shown ? GINT_TO_POINTER(1) : nullptr);
  if (!shown) {
    gtk_entry_set_icon_from_gicon(entry, GTK_ENTRY_ICON_SECONDARY, nullptr);
    return;
  }
  // Requested at 16 logical pixels times the widget's scale factor, e.g. 32 pixels on a scale-2
  // display.
  GIcon* icon = newOwnIcon("velt-caps-lock-symbolic", 16 * gtk_widget_get_scale_factor(GTK_WIDGET(entry)));
  gtk_entry_set_icon_from_gicon(entry, GTK_ENTRY_ICON_SECONDARY, icon);
  // The entry keeps its own reference to the icon, so ours is dropped here.
  g_object_unref(icon);
  // Not activatable: clicking the warning does nothing.
  gtk_entry_set_icon_activatable(entry, GTK_ENTRY_ICON_SECONDARY, FALSE);
  // GTK's own words for it, in GTK's translation.
  gtk_entry_set_icon_tooltip_text(entry, GTK_ENTRY_ICON_SECONDARY, g_dgettext("gtk30", "Caps Lock is on"));
}

}  // namespace velt::ui
