#pragma once

// The pilots on the map, as a small JSON text: what each connection last published with its
// flight metadata, with its latest position.

#include <string>

#include "routing.h"

namespace corvane::relay {

// {"pilots":[{"cs":"DLH4","lat":47.4,"lon":8.5,"type":"B738",...,"img":"<hash>","ldg":{...},
// "train":1,"last_ldg":{...},"updates":3},...]}: every connection whose latest text is metadata (not
// withdrawn), ordered by connection. "lat"/"lon" only once a State has come; "ldg" while the
// pilot still sends it; "last_ldg" the latest landing report seen on the connection; "updates" how
// many metadata texts came on it.
std::string map_listing(const Router& router);

}  // namespace corvane::relay
