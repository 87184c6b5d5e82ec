#include "plugin/key_dialog_ops.h"

#include "corvane/build_config.h"
#include "keydlg/clipboard.h"
#include "keydlg/key_dialog.h"
#include "keydlg/open_target.h"
#include "keydlg/parse_key.h"
#include "plugin/lifecycle.h"
#include "plugin/plugin_state.h"
#include "plugin/settings_ops.h"
#include "xplm/host.h"

namespace corvane {
namespace {

void open_in_browser(const std::string& target) {
    if (const Status opened = open_target(target); !opened) log("cannot open " + target + ": " + opened.error());
}

void set_status(const WidgetsApi& api, const KeyDialog& dialog, const std::string& text) {
    api.XPSetWidgetDescriptor(dialog.status, text.c_str());
}

void paste_key(const WidgetsApi& api, const KeyDialog& dialog) {
    const std::optional<std::string> text = clipboard_text();
    const std::optional<std::string> key = text ? parse_key(*text) : std::nullopt;
    if (!key) {
        set_status(api, dialog, no_key_on_clipboard_text());
        return;
    }
    api.XPSetWidgetDescriptor(dialog.key_field, key->c_str());
    set_status(api, dialog, "Pasted - press Save");
}

void save_key(PluginState& state, const WidgetsApi& api, const KeyDialog& dialog) {
    const std::optional<std::string> key = parse_key(widget_text(api, dialog.key_field, KeyDialog::max_key_bytes));
    if (!key) {
        set_status(api, dialog, "That is not a pilot key (ORB-XXXX-XXXX-XXXX)");
        return;
    }
    adopt_key(state, *key, state.now());
    api.XPSetWidgetDescriptor(dialog.key_field, key->c_str());
    set_status(api, dialog, "Saved for good - connecting...");
}

int handle_key_dialog(PluginState& state, xp::WidgetMessage message, std::intptr_t param) {
    if (!state.key_dialog) return 0;
    const WidgetsApi* api = widgets_api(state.system_folder);
    if (api == nullptr) return 0;
    const KeyDialog& dialog = *state.key_dialog;
    if (message == xp::msg_close_button_pushed) {
        api->XPHideWidget(dialog.window);
        return 1;
    }
    if (message != xp::msg_push_button_pressed) return 0;
    const auto button = reinterpret_cast<xp::WidgetID>(param);
    if (button == dialog.paste) {
        paste_key(*api, dialog);
    } else if (button == dialog.save) {
        save_key(state, *api, dialog);
    } else if (button == dialog.get_key) {
        open_in_browser(web_start_page());
    } else {
        return 0;
    }
    return 1;
}

extern "C" int key_dialog_handler(xp::WidgetMessage message, xp::WidgetID, std::intptr_t param1, std::intptr_t) {
    int handled = 0;
    guarded_on_state([&](PluginState& state) { handled = handle_key_dialog(state, message, param1); });
    return handled;
}

// Without the widget library the clipboard is the only way in.
void key_from_clipboard(PluginState& state, double now) {
    const std::optional<std::string> text = clipboard_text();
    if (const std::optional<std::string> key = text ? parse_key(*text) : std::nullopt) {
        log("pilot key pasted from the clipboard");
        adopt_key(state, *key, now);
        return;
    }
    log(std::string("copy your pilot key on ") + site + " (Settings > Account) first");
    open_in_browser(web_start_page());
}

}  // namespace

const char* web_start_page() {
    static const std::string page = std::string("https://") + site + "/";
    return page.c_str();
}

void open_key_dialog(PluginState& state, double now) {
    const WidgetsApi* api = widgets_api(state.system_folder);
    if (api == nullptr) {
        key_from_clipboard(state, now);
        return;
    }
    if (!state.key_dialog) {
        const auto [left, top] = centred_window_origin(KeyDialog::width, KeyDialog::height);
        state.key_dialog = KeyDialog::build(*api, left, top, key_dialog_handler);
    }
    const KeyDialog& dialog = *state.key_dialog;
    api->XPSetWidgetDescriptor(dialog.key_field, state.config.key.c_str());
    set_status(*api, dialog, state.overlay.status_text);
    api->XPShowWidget(dialog.window);
    api->XPBringRootWidgetToFront(dialog.window);
    api->XPSetKeyboardFocus(dialog.key_field);
}

void show_status_in_key_dialog(PluginState& state) {
    if (!state.key_dialog) return;
    const WidgetsApi* api = widgets_api(state.system_folder);
    if (api == nullptr || !api->XPIsWidgetVisible(state.key_dialog->window)) return;
    set_status(*api, *state.key_dialog, state.overlay.status_text);
}

void destroy_key_dialog(PluginState& state) {
    if (!state.key_dialog) return;
    if (const WidgetsApi* api = widgets_api(state.system_folder)) api->XPDestroyWidget(state.key_dialog->window, 1);
    state.key_dialog.reset();
}

}  // namespace corvane
