#pragma once
// The small layer between the GTK launcher and the application library.
//
// A project object knows where a bundle keeps its parts: the application
// library under `lib/` and the assets under `data/velt_assets/` next to the
// executable. A view is a GTK widget that, once realized, loads the
// application library, hands it the project's entry-point arguments and
// lets it build its root inside the view. The view paints its background
// colour under whatever the application draws and emits "first-frame" once
// the application's first frame is laid out, so the launcher can keep the
// window hidden until there is something to show.

#include <gtk/gtk.h>

G_BEGIN_DECLS

// Directory below `data/` that holds the application's assets.
#define VELT_EMBED_ASSET_BUNDLE_DIR "velt_assets"
// File name of the application library below `lib/`.
#define VELT_EMBED_APP_LIBRARY "libvelt-app.so"

#define VELT_EMBED_TYPE_PROJECT (velt_embed_project_get_type())
G_DECLARE_FINAL_TYPE(VeltEmbedProject, velt_embed_project, VELT_EMBED, PROJECT, GObject)

// A project for the bundle around the running executable (/proc/self/exe).
// NULL with `error` set when that link cannot be read: the bundle is never
// looked for anywhere else.
VeltEmbedProject* velt_embed_project_new(GError** error);

// A project for the bundle around the executable that the symbolic link
// `link` points at; NULL with `error` set when it cannot be read or does
// not name an absolute path.
VeltEmbedProject* velt_embed_project_new_for_executable_link(const gchar* link, GError** error);

// A project for the bundle rooted at `bundle_dir` (the executable's
// directory).
VeltEmbedProject* velt_embed_project_new_for_bundle(const gchar* bundle_dir);

// Copies `arguments` (null-terminated, may be NULL) as the arguments the
// application's entry point receives.
void velt_embed_project_set_entrypoint_arguments(VeltEmbedProject* project, gchar** arguments);

// Never NULL; an empty array when none were set. Owned by the project.
gchar** velt_embed_project_get_entrypoint_arguments(VeltEmbedProject* project);

// `<bundle>/lib/libvelt-app.so`. Owned by the project.
const gchar* velt_embed_project_get_app_library_path(VeltEmbedProject* project);

// `<bundle>/data/velt_assets`; asset names such as
// "assets/branding/kobi.png" are relative to it. Owned by the project.
const gchar* velt_embed_project_get_assets_path(VeltEmbedProject* project);

typedef struct _VeltEmbedPluginRegistry VeltEmbedPluginRegistry;
typedef struct _VeltEmbedView VeltEmbedView;

#define VELT_EMBED_TYPE_VIEW (velt_embed_view_get_type())
G_DECLARE_FINAL_TYPE(VeltEmbedView, velt_embed_view, VELT_EMBED, VIEW, GtkBin)

// A view for `project` (the view keeps a reference). The application
// library is loaded when the view is realized.
VeltEmbedView* velt_embed_view_new(VeltEmbedProject* project);

// The colour painted under the application's content.
void velt_embed_view_set_background_color(VeltEmbedView* view, const GdkRGBA* color);

// Whether "first-frame" has been emitted.
gboolean velt_embed_view_has_first_frame(VeltEmbedView* view);

// The registry plug-ins of the host register with. Owned by the view.
VeltEmbedPluginRegistry* velt_embed_view_get_plugin_registry(VeltEmbedView* view);

typedef void (*VeltEmbedPluginInit)(VeltEmbedView* view, gpointer user_data);

// Runs `init` with the view at once and remembers `name` (a plug-in is
// registered at most once; a second registration of a name is ignored).
void velt_embed_plugin_registry_register(VeltEmbedPluginRegistry* registry, const gchar* name,
                                         VeltEmbedPluginInit init, gpointer user_data);

// Whether a plug-in of that name has been registered.
gboolean velt_embed_plugin_registry_has(VeltEmbedPluginRegistry* registry, const gchar* name);

G_END_DECLS
