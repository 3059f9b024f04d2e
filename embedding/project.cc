/*
 * Turns a bundle directory into the application library path and the asset directory path, and
 * holds the entry point's arguments. Both link-based constructors end in new_for_bundle, after
 * resolving the executable and rejecting relative targets. Every getter returns memory owned by
 * the project, which finalize frees. The arguments are always a NULL-terminated vector: empty by
 * default, copied and replaced whole by the setter.
 */
#include "velt_embedding/velt_embedding.h"

struct _VeltEmbedProject {
  GObject parent_instance;
  gchar* app_library_path;
  gchar* assets_path;
  gchar** arguments;
};

G_DEFINE_TYPE(VeltEmbedProject, velt_embed_project, G_TYPE_OBJECT)

static void velt_embed_project_finalize(GObject* object) {
  auto* self = VELT_EMBED_PROJECT(object);
  g_free(self->app_library_path);
  g_free(self->assets_path);
  g_strfreev(self->arguments);
  // Chains up last, after the project's own strings are freed.
  G_OBJECT_CLASS(velt_embed_project_parent_class)->finalize(object);
}

static void velt_embed_project_class_init(VeltEmbedProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velt_embed_project_finalize;
}

static void velt_embed_project_init(VeltEmbedProject* self) {
  // Starts as an empty vector so the getter never returns NULL even when the setter is never
  // called.
  self->arguments = g_new0(gchar*, 1);
}

VeltEmbedProject* velt_embed_project_new_for_bundle(const gchar* bundle_dir) {
  auto* self = VELT_EMBED_PROJECT(g_object_new(VELT_EMBED_TYPE_PROJECT, nullptr));
  // For bundle_dir "/opt/app" this gives "/opt/app/lib/libvelt-app.so", and the next line gives
  // "/opt/app/data/velt_assets".
  self->app_library_path = g_build_filename(bundle_dir, "lib", VELT_EMBED_APP_LIBRARY, nullptr);
  self->assets_path = g_build_filename(bundle_dir, "data", VELT_EMBED_ASSET_BUNDLE_DIR, nullptr);
  return self;
}

VeltEmbedProject* velt_embed_project_new(GError** error) {
  return velt_embed_project_new_for_executable_link("/proc/self/exe", error);
}

VeltEmbedProject* velt_embed_project_new_for_executable_link(const gchar* link, GError** error) {
  g_return_val_if_fail(link != nullptr, nullptr);
  // On failure this sets error and returns NULL; g_autofree frees the string on every return path.
  g_autofree gchar* executable = g_file_read_link(link, error);
  // Without the executable's own path there is no bundle to trust: a
  // relative path would load code from the working directory.
  if (!executable) return nullptr;
  if (!g_path_is_absolute(executable)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s does not name an absolute path", link);
    return nullptr;
  }
  // For the target "/opt/app/demo" the bundle is "/opt/app".
  g_autofree gchar* bundle_dir = g_path_get_dirname(executable);
  return velt_embed_project_new_for_bundle(bundle_dir);
}

void velt_embed_project_set_entrypoint_arguments(VeltEmbedProject* project, gchar** arguments) {
  g_return_if_fail(VELT_EMBED_IS_PROJECT(project));
  // Frees the old vector first, so pointers obtained earlier from the getter become invalid; the
  // caller keeps ownership of its own arguments, which are copied.
  g_strfreev(project->arguments);
  project->arguments = arguments ? g_strdupv(arguments) : g_new0(gchar*, 1);
}

gchar** velt_embed_project_get_entrypoint_arguments(VeltEmbedProject* project) {
  g_return_val_if_fail(VELT_EMBED_IS_PROJECT(project), nullptr);
  return project->arguments;
}

const gchar* velt_embed_project_get_app_library_path(VeltEmbedProject* project) {
  g_return_val_if_fail(VELT_EMBED_IS_PROJECT(project), nullptr);
  return project->app_library_path;
}

const gchar* velt_embed_project_get_assets_path(VeltEmbedProject* project) {
  g_return_val_if_fail(VELT_EMBED_IS_PROJECT(project), nullptr);
  return project->assets_path;
}
