#include "generated_plugin_registrant.h"

void velt_register_plugins(VeltEmbedPluginRegistry* /*registry*/) {}
