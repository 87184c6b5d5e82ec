/*
 * Builds the pilot key dialog's widgets and words its captions for one of two key sources, the
 * service's site or a group's relay, chosen by whether the relay host is empty. The window starts
 * hidden with the service's wording; show_key_source swaps the captions and the button when the
 * host changes.
 */
#include "keydlg/key_dialog.h"

#include "corvane/build_config.h"

namespace corvane {

std::string key_dialog_sign_in_text(const std::string& group_relay) {
    if (!group_relay.empty()) return "Your pilot key for " + group_relay + " comes from your group's admin:";
    return std::string("Sign in with Google at ") + site + " -> Settings -> Account,";
}

// Finishes the sentence that key_dialog_sign_in_text leaves open with a colon or comma, hence the
// lower-case start: reword the two together.
std::string key_dialog_copy_text(const std::string& group_relay) {
    if (!group_relay.empty()) return "copy it, then Paste and Save here. It is kept for good.";
    return "copy your pilot key there, then Paste and Save here. It is kept for good.";
}

std::string no_key_on_clipboard_text(const std::string& group_relay) {
    if (!group_relay.empty()) return "No pilot key on the clipboard - copy the one your group's admin gave you first";
    return std::string("No pilot key on the clipboard - copy it on ") + site + " first";
}

KeyDialog KeyDialog::build(const WidgetsApi& api, int l, int t, xp::WidgetCallback handler) {
    KeyDialog d;
    // Vertical coordinates grow upward, so the bottom is t - height: with t = 500 it is 342, 12 px
    // below the status caption's lower edge at 354.
    d.window = create_main_window(api, {l, t, l + width, t - height}, "XP Corvane - pilot key");
    d.where_from = create_caption(api, d.window, {l + 14, t - 26, l + 456, t - 40}, key_dialog_sign_in_text("").c_str());
    d.how_to = create_caption(api, d.window, {l + 14, t - 42, l + 456, t - 56}, key_dialog_copy_text("").c_str());
    d.key_field = create_text_field(api, d.window, {l + 14, t - 66, l + 456, t - 88}, key_field_chars);
    d.paste = create_push_button(api, d.window, {l + 14, t - 100, l + 124, t - 122}, "Paste");
    d.save = create_push_button(api, d.window, {l + 134, t - 100, l + 244, t - 122}, "Save");
    d.get_key = create_push_button(api, d.window, {l + 336, t - 100, l + 456, t - 122}, "Get my key...");
    d.status = create_caption(api, d.window, {l + 14, t - 132, l + 456, t - 146}, "");
    api.XPAddWidgetCallback(d.window, handler);
    api.XPHideWidget(d.window);
    return d;
}

void KeyDialog::show_key_source(const WidgetsApi& api, const std::string& relay_host) {
    // Holds for a fresh dialog too: group_relay starts empty and build used the service's wording,
    // so an empty host needs no widget calls.
    if (relay_host == group_relay) return;
    group_relay = relay_host;
    api.XPSetWidgetDescriptor(where_from, key_dialog_sign_in_text(group_relay).c_str());
    api.XPSetWidgetDescriptor(how_to, key_dialog_copy_text(group_relay).c_str());
    if (group_relay.empty()) {
        api.XPShowWidget(get_key);
    } else {
        api.XPHideWidget(get_key);  // the service's page has no key for a group's relay
    }
}

}  // namespace corvane
