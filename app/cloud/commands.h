// The cloud's page commands (engine choice, key check and removal, the cloud state, the minutes
// and their history, the cloud retry of a stored dictation) and the cloud state record.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/cloud/engine.h"
#include "app/commands/registry.h"

namespace pravik::history {
class HistoryManager;
}

namespace pravik::cloud {

void from_json(const nlohmann::json& j, SpeechEngine& e);

nlohmann::ordered_json cloud_state();
Result<std::string> check_key(const std::string& key, bool choose);
Status remove_key();
Status minutes_refresh();

// What the retry needs of the pipeline: its text step (text, tidied text, prompt).
struct RetryText {
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};
void set_retry_text_step(std::function<RetryText(const std::string& text, bool tidy)> step);
Status cloud_retry(history::HistoryManager& history, int64_t id);

void register_cloud_commands(commands::CommandRegistry& r);

}  // namespace pravik::cloud
