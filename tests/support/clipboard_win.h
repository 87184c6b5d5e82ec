#pragma once

// Setting the Windows clipboard, as another program would, for the tests that read it.

#include <string_view>

namespace corvane::testing {

// Puts the text on the clipboard as Unicode text (CF_UNICODETEXT, with its final NUL); false
// when the clipboard stays held by another program for a second or refuses it.
bool put_clipboard_text(std::wstring_view text);

// Leaves the clipboard holding nothing; false as above.
bool empty_clipboard();

}  // namespace corvane::testing
