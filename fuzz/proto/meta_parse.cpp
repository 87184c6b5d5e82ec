// Reads arbitrary bytes as a flight metadata text. Besides not crashing, whatever reads must be
// written again into a text that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/flight_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto parsed = meta::parse_meta(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const std::string fields = json_pair("type", parsed->type) + json_pair("model", parsed->model) +
                               json_pair("reg", parsed->reg) + json_pair("from", parsed->from) +
                               json_pair("to", parsed->to) + json_pair("img", parsed->img);
    if (!meta::parse_meta(meta::meta_text(parsed->cs, fields, parsed->ldg, parsed->train))) std::abort();
    return 0;
}
