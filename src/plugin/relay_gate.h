#pragma once

// The plug-in's side of the relay connection: when to have one, and what "up" means.

#include <string>

#include "config/config.h"
#include "plugin/links.h"
#include "plugin/metadata.h"

namespace corvane {

// Drops the relay connection and, when the settings and the pilot key allow, starts a new one as
// `relay_id`; the web map's metadata goes again in full over the new one.
void start_online(Links& links, MetaState& meta, const Config& config, const std::string& relay_id);

// The host of the group's relay that the settings name, whose admin gives the pilot keys; empty
// for the Orbalan service's own address, whose account page gives them.
std::string group_relay(const Config& config);

// The relay connection exists and its handshake succeeded.
bool relay_up(const Links& links);

}  // namespace corvane
