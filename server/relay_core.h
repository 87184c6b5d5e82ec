#pragma once

// The relay's logic without sockets: accounts and keys, request parsing, WebSocket framing, the
// livery store rules, the options and the router that decides which connection receives which
// packet. Each lives in the file of its name; this header gathers them for the network side.

#include "accounts.h"
#include "frames.h"
#include "http_room.h"
#include "id_bindings.h"
#include "livery_store.h"
#include "options.h"
#include "requests.h"
#include "routing.h"
