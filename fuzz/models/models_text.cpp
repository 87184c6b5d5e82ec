// Aircraft paths from other pilots and the first bytes of .acf files, as any bytes: lower case and
// words must stay valid UTF-8 made of word characters, and the version test must not fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/models.h"
#include "base/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::models;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string lower = lower_text(text);
    check(corvane::repair_utf8(lower) == lower);
    check(lower_text(lower) == lower);

    for (const std::string& word : word_set(text)) {
        check(!word.empty());
        check(corvane::repair_utf8(word) == word);
        for (std::size_t i = 0; i < word.size();) check(is_word_char(next_code_point(word, i)));
    }

    // A version that X-Plane 12 refuses is refused by X-Plane 11 as well.
    if (!acf_head_usable(text, 12)) check(!acf_head_usable(text, 11));
    check(acf_head_usable(text, 0));

    (void)relative_path("/X-Plane 12", std::string(text));
    return 0;
}
