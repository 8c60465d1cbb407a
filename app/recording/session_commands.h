// The recording session's page commands, and its installation in the running program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "app/commands/registry.h"
#include "app/recording/session.h"

namespace pravik::recording {

void register_session_commands(commands::CommandRegistry& r);

// Whether this desktop can record its screen: an X11 session, or a Wayland desktop that casts its
// screen through the desktop portal, and the recorder beside the program.
Status recording_possible();

// What start-up hands the session from the rest of the program.
struct SessionLinks {
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  std::function<bool()> dictation_recording;
  std::function<void()> register_cancel_key;
  std::function<void()> unregister_cancel_key;
  std::function<void(const std::string& word)> deliver_notice;
  // Lets the features built beside the session (ink, camera bubble, finishing a take) set their hooks.
  std::function<void(SessionHooks&)> extend;
};
void install_recording_session(SessionLinks links);

}  // namespace pravik::recording
