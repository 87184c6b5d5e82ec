#pragma once

// The pilot key dialog in the running plug-in: opened from the menu, pasting from the clipboard
// and handing a saved key on; without the widget library, the clipboard alone.

#include <cstdint>
#include <optional>
#include <string>

#include "keydlg/key_dialog.h"
#include "plugin/command.h"
#include "xplm/host_types.h"

namespace corvane {

// "Pilot key...": shows the dialog (built on first use, its messages going to `handler`) with the
// current key and status line, saying where the key comes from: the web service, or the admin
// of `group_relay` (a host; empty: the service). Without the widget library there is no dialog:
// a key on the clipboard is returned to adopt, or the pilot is told where to copy one (and sent
// to the web service's page when the key comes from there).
std::optional<AdoptKey> open_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder,
                                        const std::string& key, const std::string& status,
                                        const std::string& group_relay, xp::WidgetCallback handler);

// A widget message to the dialog: Paste fills the key field from the clipboard, Save answers with
// the key to adopt (`AdoptKey`), "Get your key" opens the web service.
// The dialog's own messages hold the status caption for a while (KeyDialog::message_hold).
DialogOutcome handle_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder,
                                xp::WidgetMessage message, std::intptr_t param, double now);

// Tells the pilot in the dialog that the key from Save was kept; after the key was adopted.
void show_key_saved(const std::optional<KeyDialog>& dialog, const std::string& system_folder);

// Writes the status line into the dialog's status caption while it is shown and no message of
// the dialog's own holds it.
void show_status_in_key_dialog(const std::optional<KeyDialog>& dialog, const std::string& system_folder,
                               const std::string& status, double now);

// Destroys the dialog at stop.
void destroy_key_dialog(std::optional<KeyDialog>& dialog, const std::string& system_folder);

// The web service's start page.
const char* web_start_page();

}  // namespace corvane
