/*
 * Hands the given text straight on to the log.
 */
#include "plugin/notify.h"

#include "plugin/plugin_state.h"
#include "xplm/host.h"

namespace corvane {

void notify(PluginState&, const std::string& text) { log(text); }

}  // namespace corvane
