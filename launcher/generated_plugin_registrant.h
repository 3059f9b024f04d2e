#pragma once
// Registers the host's plug-ins with a view's registry. The program has
// none; the hook stays so that adding one is a one-line change.

#include <velt_embedding/velt_embedding.h>

void velt_register_plugins(VeltEmbedPluginRegistry* registry);
