/*
 * Hosts an application loaded from a shared library inside a GTK bin, paints a solid background
 * behind it and reports when its first frame is ready. On the first realize the view loads the
 * project's library and calls its entry point with the view as container, the assets path and the
 * entrypoint arguments. It then schedules an idle that measures the toplevel and emits
 * "first-frame". Each view carries a plugin registry that runs a plugin's init once per name.
 * Dispose cancels a pending idle and drops the project and the names table.
 */
#include <gmodule.h>

#include "velt_embedding/app_entry.h"
#include "velt_embedding/velt_embedding.h"

// Embedded in the view, so it lives exactly as long as the view. The names table owns its keys,
// freed with g_free, and has no values, so it serves as a set of registered names.
struct _VeltEmbedPluginRegistry {
  VeltEmbedView* view;
  GHashTable* names;
};

struct _VeltEmbedView {
  GtkBin parent_instance;
  VeltEmbedProject* project;
  GdkRGBA background;
  VeltEmbedPluginRegistry registry;
  // Set before the library is loaded, so a realize after an unrealize never loads or starts the
  // application twice.
  gboolean started;
  gboolean first_frame;
  // Non-zero only while the first-frame idle is still pending; dispose uses it to cancel that
  // idle.
  guint first_frame_source;
};

G_DEFINE_TYPE(VeltEmbedView, velt_embed_view, GTK_TYPE_BIN)

enum { SIGNAL_FIRST_FRAME, SIGNAL_COUNT };
static guint view_signals[SIGNAL_COUNT];

// A hidden X11 toplevel paints nothing until it is mapped, so the first
// frame is taken to be the first complete layout of the application's root:
// styles resolved, fonts loaded and sizes measured. Showing the window then
// paints that frame at once. The idle runs after GTK's own resize step.
static gboolean emit_first_frame(gpointer data) {
  auto* self = VELT_EMBED_VIEW(data);
  // Cleared here because returning G_SOURCE_REMOVE ends the source, and dispose must not remove an
  // id that is already gone.
  self->first_frame_source = 0;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(self));
  GtkRequisition minimum;
  // The size is discarded; the call only forces the toplevel to complete its layout before the
  // signal fires.
  gtk_widget_get_preferred_size(toplevel, &minimum, nullptr);
  self->first_frame = TRUE;
  g_signal_emit(self, view_signals[SIGNAL_FIRST_FRAME], 0);
  return G_SOURCE_REMOVE;
}

static void start_application(VeltEmbedView* self) {
  self->started = TRUE;
  const gchar* path = velt_embed_project_get_app_library_path(self->project);
  // The library stays loaded for the life of the process: its static
  // objects and GTypes cannot be unloaded safely.
  GModule* module = g_module_open(path, G_MODULE_BIND_LOCAL);
  gpointer symbol = nullptr;
  if (!module) {
    g_warning("Failed to load the application library %s: %s", path, g_module_error());
  } else if (!g_module_symbol(module, VELT_EMBED_APP_ENTRY_SYMBOL, &symbol) || !symbol) {
    g_warning("The application library %s has no entry point: %s", path, g_module_error());
  } else {
    // Made resident only after the entry symbol is found; a library without one is never called.
    g_module_make_resident(module);
    auto entry = reinterpret_cast<VeltEmbedAppEntry>(symbol);
    entry(GTK_CONTAINER(self), velt_embed_project_get_assets_path(self->project),
          velt_embed_project_get_entrypoint_arguments(self->project));
  }
  // Without an application the window still appears, on its background.
  self->first_frame_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, emit_first_frame, self, nullptr);
}

static void velt_embed_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(velt_embed_view_parent_class)->realize(widget);
  auto* self = VELT_EMBED_VIEW(widget);
  // Realize can run again after an unrealize; the started flag keeps the application to a single
  // start.
  if (!self->started) start_application(self);
}

static gboolean velt_embed_view_draw(GtkWidget* widget, cairo_t* cr) {
  auto* self = VELT_EMBED_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  // The background is painted first so the parent's draw of the child lands on top of it.
  return GTK_WIDGET_CLASS(velt_embed_view_parent_class)->draw(widget, cr);
}

static void velt_embed_view_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  // The child gets the view's whole allocation unchanged; with no child, or a hidden one, nothing
  // is allocated.
  if (child && gtk_widget_get_visible(child)) gtk_widget_size_allocate(child, allocation);
}

static void velt_embed_view_dispose(GObject* object) {
  auto* self = VELT_EMBED_VIEW(object);
  // Dispose can run more than once; zeroing the id and the g_clear calls make a second run do
  // nothing.
  if (self->first_frame_source) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  g_clear_object(&self->project);
  // Once this is cleared, register is refused by its precondition check and has reports FALSE.
  g_clear_pointer(&self->registry.names, g_hash_table_unref);
  G_OBJECT_CLASS(velt_embed_view_parent_class)->dispose(object);
}

static void velt_embed_view_class_init(VeltEmbedViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = velt_embed_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = velt_embed_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = velt_embed_view_draw;
  GTK_WIDGET_CLASS(klass)->size_allocate = velt_embed_view_size_allocate;
  // No arguments and no class handler; listeners can also poll velt_embed_view_has_first_frame in
  // case they connect late.
  view_signals[SIGNAL_FIRST_FRAME] = g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void velt_embed_view_init(VeltEmbedView* self) {
  self->background = GdkRGBA{0, 0, 0, 1};
  self->registry.view = self;
  self->registry.names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

VeltEmbedView* velt_embed_view_new(VeltEmbedProject* project) {
  g_return_val_if_fail(VELT_EMBED_IS_PROJECT(project), nullptr);
  auto* self = VELT_EMBED_VIEW(g_object_new(VELT_EMBED_TYPE_VIEW, nullptr));
  // The view keeps its own reference, released in dispose. start_application reads the project at
  // realize, so views need this constructor rather than a bare g_object_new.
  self->project = VELT_EMBED_PROJECT(g_object_ref(project));
  return self;
}

void velt_embed_view_set_background_color(VeltEmbedView* view, const GdkRGBA* color) {
  g_return_if_fail(VELT_EMBED_IS_VIEW(view) && color);
  view->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

gboolean velt_embed_view_has_first_frame(VeltEmbedView* view) {
  g_return_val_if_fail(VELT_EMBED_IS_VIEW(view), FALSE);
  return view->first_frame;
}

VeltEmbedPluginRegistry* velt_embed_view_get_plugin_registry(VeltEmbedView* view) {
  g_return_val_if_fail(VELT_EMBED_IS_VIEW(view), nullptr);
  return &view->registry;
}

void velt_embed_plugin_registry_register(VeltEmbedPluginRegistry* registry, const gchar* name,
                                         VeltEmbedPluginInit init, gpointer user_data) {
  g_return_if_fail(registry && registry->names && name && init);
  // A name that is already registered is ignored: init does not run again and user_data goes
  // unused.
  if (g_hash_table_contains(registry->names, name)) return;
  g_hash_table_add(registry->names, g_strdup(name));
  // The name is added before init runs, so inside init has() already reports it and a nested
  // register of the same name is ignored.
  init(registry->view, user_data);
}

gboolean velt_embed_plugin_registry_has(VeltEmbedPluginRegistry* registry, const gchar* name) {
  g_return_val_if_fail(registry && name, FALSE);
  // The names check covers a registry whose view has already been disposed.
  return registry->names && g_hash_table_contains(registry->names, name);
}
