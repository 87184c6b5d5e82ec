#include "plugin/relay_gate.h"

#include "corvane/build_config.h"
#include "online/relay_name.h"
#include "online/tls.h"
#include "xplm/host.h"

namespace corvane {
namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

void start_online(Links& links, MetaState& meta, const Config& config, const std::string& relay_id) {
    links.online.reset();
    links.relay_name = online::relay_name(config.relay);
    links.relay_url = config.relay;
    forget_sent_metadata(meta);
    // The relay, its liveries and update files trust the group's own authority when one is named.
    // Its fault goes to the log once: every restart of the relay connection (a new key, the map
    // switch) would say it again.
    const Status trusted = online::trust_relay_authorities(config.relay, config.relay_ca);
    if (trusted.ok()) {
        links.relay_ca_logged.reset();
    } else if (links.relay_ca_logged != trusted.error()) {
        log(trusted.error());
        links.relay_ca_logged = trusted.error();
    }
    if (!config.online && !config.map_public) return;
    if (config.relay.empty()) {  // a relay line names no usable address, or the settings could not be read
        if (config.relay_problem) {
            log("not connecting to any server: xp-corvane.ini says \"" + *config.relay_problem +
                "\", which is not a ws:// or wss:// address");
        }
        return;
    }
    if (config.key.empty()) {
        if (const std::string group = group_relay(config); !group.empty()) {
            log("online needs your pilot key for " + group + ": ask your group's admin, then key = ... in xp-corvane.ini");
        } else {
            log(std::string("online needs your pilot key: ") + site +
                " -> Settings -> Account, then key = ... in xp-corvane.ini");
        }
        return;
    }
    log("connecting to " + config.relay + " (fly with everyone: " + yes_no(config.online) +
        ", on everyone's map: " + yes_no(config.map_public) + ")");
    links.online = online::Online::start(config.relay, relay_id, config.online, config.key);
}

std::string group_relay(const Config& config) {
    return online::is_service_relay(config.relay) ? std::string() : online::relay_host(config.relay);
}

bool relay_up(const Links& links) { return links.online && links.online->connected(); }

}  // namespace corvane
