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

namespace corvane {

struct Links {
    bool connected = true;  // the network services are on: the menu's "Connected"
    std::unique_ptr<Net> net;
    std::optional<std::string> udp_port_problem;  // why the UDP link could not open, for the status line
    std::optional<double> udp_retry_until;        // s: our previous link still held the port; tried each frame
    UdpPeers peers;
    std::unique_ptr<online::Online> online;
    std::unique_ptr<localmap::LocalMap> local_map;
    std::optional<double> map_retry_until;  // s: our previous map server still held its port; tried each frame
    std::optional<std::string> map_port_problem;  // why the local map server could not open
};

}  // namespace corvane
