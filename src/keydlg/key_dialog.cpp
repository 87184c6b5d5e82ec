/*
 * Lays out the pilot key dialog from the widget helpers and words its two texts that name the web
 * service. The window is made first, because each other widget is created inside it.
 */
#include "keydlg/key_dialog.h"

#include "corvane/build_config.h"

namespace corvane {

std::string key_dialog_sign_in_text() {
    return std::string("Sign in with Google at ") + site + " -> Settings -> Account,";
}

std::string no_key_on_clipboard_text() {
    return std::string("No pilot key on the clipboard - copy it on ") + site + " first";
}

KeyDialog KeyDialog::build(const WidgetsApi& api, int l, int t, xp::WidgetCallback handler) {
    KeyDialog d;
    // The y axis points up, so lower edges are t minus something: with l = 100 and t = 500 the
    // window spans x 100 to 570 and y 500 to 342.
    d.window = create_main_window(api, {l, t, l + width, t - height}, "XP Corvane - pilot key");
    create_caption(api, d.window, {l + 14, t - 26, l + 456, t - 40}, key_dialog_sign_in_text().c_str());
    create_caption(api, d.window, {l + 14, t - 42, l + 456, t - 56},
                   "copy your pilot key there, then Paste and Save here. It is kept for good.");
    d.key_field = create_text_field(api, d.window, {l + 14, t - 66, l + 456, t - 88}, key_field_chars);
    d.paste = create_push_button(api, d.window, {l + 14, t - 100, l + 124, t - 122}, "Paste");
    d.save = create_push_button(api, d.window, {l + 134, t - 100, l + 244, t - 122}, "Save");
    d.get_key = create_push_button(api, d.window, {l + 336, t - 100, l + 456, t - 122}, "Get my key...");
    d.status = create_caption(api, d.window, {l + 14, t - 132, l + 456, t - 146}, "");
    api.XPAddWidgetCallback(d.window, handler);
    // The helpers create widgets visible, so the finished window has to be hidden explicitly.
    api.XPHideWidget(d.window);
    return d;
}

}  // namespace corvane
