#pragma once

// The relay's logic without sockets: accounts and keys, the WebSocket handshake, the livery store
// rules, the options and the router that decides which connection receives which packet. Each
// lives in the file of its name; this header gathers them for the network side, with the wire
// contract the relay shares with the plug-in (proto/websocket.h, proto/relay_wire.h).

#include "stores/accounts.h"
#include "http/http_room.h"
#include "stores/id_bindings.h"
#include "stores/livery_store.h"
#include "options.h"
#include "routing/routing.h"
#include "http/websocket_handshake.h"
#include "proto/relay_wire.h"
#include "proto/websocket.h"
