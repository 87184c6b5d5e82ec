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
    xp::WidgetID where_from = nullptr;  // the two captions that say where the key comes from
    xp::WidgetID how_to = nullptr;
    xp::WidgetID key_field = nullptr;
    xp::WidgetID status = nullptr;
    xp::WidgetID paste = nullptr;
    xp::WidgetID save = nullptr;
    xp::WidgetID get_key = nullptr;

    // A message of the dialog's own (what Paste or Save found) stays in the status caption this
    // long before the status line takes the caption back: long enough to be read.
    static constexpr double message_hold = 5.0;  // s
    double message_until = 0.0;                  // s on the plug-in clock
    // The host of the group's relay whose admin gives the keys; empty: the Orbalan service's
    // account page gives them.
    std::string group_relay;

    // Builds the dialog hidden, with (left, top) its top-left corner, the handler on its window.
    static KeyDialog build(const WidgetsApi& api, int left, int top, xp::WidgetCallback handler);

    // Says where the key comes from: the service's account page, or the admin of `group_relay`
    // (a host; empty: the service), whose pilots have no page to get it from.
    void show_key_source(const WidgetsApi& api, const std::string& relay_host);
};

// The texts of the dialog, which name where the key comes from: the web service, or the admin
// of the group's relay `group_relay` (empty: the service).
std::string key_dialog_sign_in_text(const std::string& group_relay);
std::string key_dialog_copy_text(const std::string& group_relay);
std::string no_key_on_clipboard_text(const std::string& group_relay);

}  // namespace corvane
