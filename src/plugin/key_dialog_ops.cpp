/*
 * Runs the pilot key dialog on a widget library that may be absent: the functions that touch
 * widgets look it up on each call and do without the dialog when it is null. The dialog lives in
 * the caller's optional, is built at the first open, only hidden on close, and reset at stop. A
 * key, typed or pasted, passes through parse_key and goes back to the caller as an AdoptKey
 * command, since nothing here stores it. Two writers share the status caption, the dialog's own
 * messages and the running status line, and message_until decides between them.
 */
#include "plugin/key_dialog_ops.h"

#include "corvane/build_config.h"
#include "keydlg/clipboard.h"
#include "keydlg/open_target.h"
#include "keydlg/parse_key.h"
#include "xplm/host.h"

namespace corvane {
namespace {

void open_in_browser(const std::string& target) {
    if (const Status opened = open_target(target); !opened) log("cannot open " + target + ": " + opened.error());
}

void set_status(const WidgetsApi& api, const KeyDialog& dialog, const std::string& text) {
    api.XPSetWidgetDescriptor(dialog.status, text.c_str());
}

// A message of the dialog's own, which the status line does not replace at once.
void hold_message(const WidgetsApi& api, KeyDialog& dialog, const std::string& text, double now) {
    set_status(api, dialog, text);
    dialog.message_until = now + KeyDialog::message_hold;
}

// Only fills the field; nothing is adopted until Save. An unreadable clipboard and a text without
// a key end in the same message, and the field then keeps what it had.
void paste_key(const WidgetsApi& api, KeyDialog& dialog, double now) {
    const std::optional<std::string> text = clipboard_text();
    const std::optional<std::string> key = text ? parse_key(*text) : std::nullopt;
    if (!key) {
        hold_message(api, dialog, no_key_on_clipboard_text(dialog.group_relay), now);
        return;
    }
    api.XPSetWidgetDescriptor(dialog.key_field, key->c_str());
    hold_message(api, dialog, "Pasted - press Save", now);
}

std::optional<Command> save_key(const WidgetsApi& api, KeyDialog& dialog, double now) {
    // Parsed again although a paste was already checked, because the pilot can type in the field.
    const std::optional<std::string> key = parse_key(widget_text(api, dialog.key_field, KeyDialog::max_key_bytes));
    if (!key) {
        hold_message(api, dialog, "That is not a pilot key (ORB-XXXX-XXXX-XXXX)", now);
        return std::nullopt;
    }
    // From here the status line tells how the connection goes.
    dialog.message_until = 0.0;
    // Shows the key exactly as parse_key gave it, the same text that is adopted.
    api.XPSetWidgetDescriptor(dialog.key_field, key->c_str());
    return AdoptKey{*key};
}

// Without the widget library the clipboard is the only way in.
std::optional<AdoptKey> key_from_clipboard(const std::string& group_relay) {
    const std::optional<std::string> text = clipboard_text();
    if (const std::optional<std::string> key = text ? parse_key(*text) : std::nullopt) {
        log("pilot key pasted from the clipboard");
        return AdoptKey{*key};
    }
    if (!group_relay.empty()) {
        log("copy the pilot key your group's admin gave you for " + group_relay + " first");
        return std::nullopt;
    }
    log(std::string("copy your pilot key on ") + site + " (Settings > Account) first");
    open_in_browser(web_start_page());
    return std::nullopt;
}

}  // namespace

const char* web_start_page() {
    // Static, so that the returned pointer stays valid after the call; c_str() of a local string
    // would dangle.
    static const std::string page = std::string("https://") + site + "/";
    return page.c_str();
}

std::optional<AdoptKey> open_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder,
                                        const std::string& key, const std::string& status,
                                        const std::string& group_relay, xp::WidgetCallback handler) {
    const WidgetsApi* api = widgets_api(system_folder);
    if (api == nullptr) return key_from_clipboard(group_relay);
    // Later opens reuse the same widgets, so `handler` and the centred position count only at the
    // first one.
    if (!dialog) {
        const auto [left, top] = centred_window_origin(KeyDialog::width, KeyDialog::height);
        dialog = KeyDialog::build(*api, left, top, handler);
    }
    dialog->show_key_source(*api, group_relay);
    // Refilled at each open: text typed but not saved before a close gives way to the key passed
    // in.
    api->XPSetWidgetDescriptor(dialog->key_field, key.c_str());
    set_status(*api, *dialog, status);
    api->XPShowWidget(dialog->window);
    api->XPBringRootWidgetToFront(dialog->window);
    api->XPSetKeyboardFocus(dialog->key_field);
    // Nothing to adopt yet: with a dialog, the key arrives later through handle_key_dialog.
    return std::nullopt;
}

DialogOutcome handle_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder,
                                xp::WidgetMessage message, std::intptr_t param, double now) {
    if (!dialog) return {};
    const WidgetsApi* api = widgets_api(system_folder);
    if (api == nullptr) return {};
    if (message == xp::msg_close_button_pushed) {
        api->XPHideWidget(dialog->window);
        return {true, std::nullopt};
    }
    if (message != xp::msg_push_button_pressed) return {};
    // For a button press the widget library passes the pressed button's widget ID in `param`.
    const auto button = reinterpret_cast<xp::WidgetID>(param);
    if (button == dialog->paste) {
        paste_key(*api, *dialog, now);
        return {true, std::nullopt};
    }
    // A refused key still counts as a handled press; it just carries no command.
    if (button == dialog->save) return {true, save_key(*api, *dialog, now)};
    if (button == dialog->get_key) {
        open_in_browser(web_start_page());
        return {true, std::nullopt};
    }
    return {};
}

void show_key_saved(const std::optional<KeyDialog>& dialog, const std::string& system_folder) {
    const WidgetsApi* api = widgets_api(system_folder);
    if (!dialog || api == nullptr) return;
    // Written without a hold, so the next status line may replace it.
    set_status(*api, *dialog, "Saved for good - connecting...");
}

void show_status_in_key_dialog(const std::optional<KeyDialog>& dialog, const std::string& system_folder,
                               const std::string& status, double now) {
    // A message_until of 0, as save_key leaves it, lets the status through at once.
    if (!dialog || now < dialog->message_until) return;
    const WidgetsApi* api = widgets_api(system_folder);
    if (api == nullptr || !api->XPIsWidgetVisible(dialog->window)) return;
    set_status(*api, *dialog, status);
}

void destroy_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder) {
    if (!dialog) return;
    // The 1 destroys the child widgets along with the window, so the handles in `dialog` are dead
    // afterwards and the reset drops them.
    if (const WidgetsApi* api = widgets_api(system_folder)) api->XPDestroyWidget(dialog->window, 1);
    dialog.reset();
}

}  // namespace corvane
