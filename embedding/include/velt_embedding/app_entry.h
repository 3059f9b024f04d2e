#pragma once
// The one symbol an application library exports for the view to call.

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define VELT_EMBED_APP_ENTRY_SYMBOL "velt_app_entry"

// Called once, on the GTK thread, when the view is realized. The
// application builds its root and adds it to `host` (an empty GtkBin) before
// it returns. `assets_path` is the asset bundle directory; `arguments` is
// null-terminated and owned by the caller (copy what is kept).
typedef void (*VeltEmbedAppEntry)(GtkContainer* host, const gchar* assets_path, gchar** arguments);

G_END_DECLS
