// The editor's page commands, and what start-up links in from subsystems the editor does not build on.
#pragma once

#include <filesystem>
#include <functional>

#include "app/commands/registry.h"
#include "app/studio/state.h"
#include "base/result.h"

namespace pravik::studio {

struct StudioLinks {
  // Puts a video on the clipboard the way a recording clip pastes (main thread).
  std::function<Status(const std::filesystem::path&)> copy_payload;
  // Opens the editor on the recording the finished-recording card shows.
  std::function<Status()> open_from_card;
  // Shows the finished-recording card for an export the editor no longer shows.
  std::function<void(const CardInfo&)> show_card;
};
void set_studio_links(StudioLinks links);

// The copy of the last finished export through `copy` on the main thread, waiting at most 5 seconds:
// "No export", "That video is no longer there", "Main thread unavailable" or the copy's own error.
Status copy_last_export(const std::function<Status(const std::filesystem::path&)>& copy);

void register_studio_commands(commands::CommandRegistry& r);

}  // namespace pravik::studio
