#pragma once

// The plug-in's network services: the UDP link and whom it sends to, the relay connection and
// the local map server, all opened by start_services and closed by stop_services.

#include <memory>
#include <optional>
#include <string>

#include "localmap/local_map.h"
#include "net/net.h"
#include "net/udp_peers.h"
#include "online/online.h"
#include "online/relay_name.h"

namespace corvane {

struct Links {
    bool connected = true;  // the network services are on: the menu's "Connected"
    std::unique_ptr<Net> net;
    std::optional<std::string> udp_port_problem;  // why the UDP link could not open, for the status line
    std::optional<double> udp_retry_until;        // s: our previous link still held the port; tried each frame
    UdpPeers peers;
    std::unique_ptr<online::Online> online;
    // How texts name the relay in use ("the Orbalan server", "the relay relay.example.org"), and
    // its address; set with each relay start.
    std::string relay_name{online::service_name};
    std::string relay_url;
    // The relay authorities file's fault as last logged: logged once until the settings are reloaded.
    std::optional<std::string> relay_ca_logged;
    std::unique_ptr<localmap::LocalMap> local_map;
    std::optional<double> map_retry_until;  // s: our previous map server still held its port; tried each frame
    std::optional<std::string> map_port_problem;  // why the local map server could not open
};

}  // namespace corvane
