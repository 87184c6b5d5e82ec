#pragma once

// The pilot key dialog's widgets: a window that pastes the key from the clipboard and keeps it.

#include <string>

#include "keydlg/widgets.h"

namespace corvane {

struct KeyDialog {
    static constexpr int width = 470;   // px
    static constexpr int height = 158;  // px
    static constexpr int key_field_chars = 24;
    static constexpr int max_key_bytes = 63;  // read back from the key field

    xp::WidgetID window = nullptr;
    xp::WidgetID key_field = nullptr;
    xp::WidgetID status = nullptr;
    xp::WidgetID paste = nullptr;
    xp::WidgetID save = nullptr;
    xp::WidgetID get_key = nullptr;

    // A message of the dialog's own (what Paste or Save found) stays in the status caption this
    // long before the status line takes the caption back: long enough to be read.
    static constexpr double message_hold = 5.0;  // s
    double message_until = 0.0;                  // s on the plug-in clock

    // Builds the dialog hidden, with (left, top) its top-left corner, the handler on its window.
    static KeyDialog build(const WidgetsApi& api, int left, int top, xp::WidgetCallback handler);
};

// The texts of the dialog, which name the web service.
std::string key_dialog_sign_in_text();
std::string no_key_on_clipboard_text();

}  // namespace corvane
