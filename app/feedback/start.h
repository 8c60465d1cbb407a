// Starts the process's feedback service: the outbox in the app data folder, the log folder for the
// report's log tail, this installation's id, the maker's server address from the service settings,
// and the background sender.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pravik::feedback {

// A value of "service-settings.json" in the app data folder, or the fallback when the file or the
// key is missing. The addresses of the maker's services are settings there, not constants.
std::string service_setting(const std::optional<std::filesystem::path>& data_dir, const std::string& key,
                            const std::string& fallback);

inline constexpr const char* kDefaultFeedbackServer = "https://feedback.pravik.app";

void resume_feedback_outbox();

}  // namespace pravik::feedback
