// The login item: an XDG autostart entry that starts this program when the user logs in, kept in
// step with the autostart_enabled setting at every start and whenever the setting changes. The
// entry marks its launches so that the setup hook can tell a login launch from one by hand.
#pragma once

#include <filesystem>

namespace pravik::startup {

// Makes the autostart entry match `enabled`; every outcome is a log line. `exe` empty: this program.
void set_autostart(bool enabled, std::filesystem::path exe = {});

// Runs set_autostart whenever the autostart_enabled setting is changed.
void follow_autostart_setting();

}  // namespace pravik::startup
