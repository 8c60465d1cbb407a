// What the cloud speech code needs of the rest of the program, filled once by start-up (and by
// tests): events to the pages, the settings, the data folder, the speech models of this machine,
// its speech engine, the secret store, and the addresses of the speech service and the maker's
// server. Every slot may stay empty; the cloud then does without that neighbour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/page_events.h"
#include "app/settings/app_settings.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/secrets/secrets.h"

namespace pravik::cloud {

// Log targets that log filters and the feedback scrubber rely on.
inline constexpr std::string_view kCloud = log::app_target<"brindlewave::cloud">;
inline constexpr std::string_view kStream = log::app_target<"brindlewave::cloud::stream">;
inline constexpr std::string_view kBatch = log::app_target<"brindlewave::cloud::batch">;
inline constexpr std::string_view kTidy = log::app_target<"brindlewave::cloud::tidy">;
inline constexpr std::string_view kBalance = log::app_target<"brindlewave::cloud::balance">;
inline constexpr std::string_view kMinutes = log::app_target<"brindlewave::cloud::minutes">;
inline constexpr std::string_view kHistory = log::app_target<"brindlewave::cloud::history">;
inline constexpr std::string_view kBorrow = log::app_target<"brindlewave::cloud::borrow">;
inline constexpr std::string_view kCommands = log::app_target<"brindlewave::cloud::commands">;

// The speech service's and the maker's default addresses; "service-settings.json" may name others
// ("speech_server", "minutes_server") for self-hosted servers and tests.
inline constexpr const char* kDefaultSpeechServer = "https://api.deepgram.com";
inline constexpr const char* kDefaultMinutesServer = "https://minutes.pravik.app";

struct ModelFacts {
  std::string id;
  std::string name;
  bool is_downloaded = false;
  bool is_downloading = false;
};

struct CloudEnv {
  commands::EventHook emit;
  std::function<settings::AppSettings()> load_settings;
  // The application data folder; none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> data_dir;

  // The model manager's view (none while there is no manager).
  std::function<std::optional<ModelFacts>(const std::string& id)> model_info;
  std::function<std::optional<std::vector<ModelFacts>>()> available_models;
  // The set-up model's id while its status is "downloading".
  std::function<std::optional<std::string>()> setup_model_downloading;

  // This machine's speech engine.
  std::function<void()> initiate_model_load;
  std::function<Result<std::string>(std::vector<float> samples)> transcribe_samples;
  // The local transcription's text step (custom words, replacements) with the engine's languages.
  std::function<std::string(const settings::AppSettings&, const std::string& text,
                            const std::string& language, const std::vector<std::string>& languages)>
      apply_custom_words;
  // The user's ranked languages, for the "auto" language.
  std::function<std::vector<std::string>()> preferred_languages;

  // Where the user's key lives (the Keychain's stand-in, service "Pravik Deepgram"), and where this
  // installation's identity for the maker's server lives (a random id made once, never a hardware
  // id that anyone on the machine can read).
  std::shared_ptr<secrets::SecretStore> secrets;
  std::shared_ptr<secrets::SecretStore> identity_secrets;

  // "https://host[:port]" of the speech service (its stream uses "wss://" on the same host) and of
  // the maker's server.
  std::string speech_server = kDefaultSpeechServer;
  std::string minutes_server = kDefaultMinutesServer;
  // Extra certificates to trust besides the system's roots: only tests set it, to reach their own
  // local servers; verification itself is never switched off.
  std::optional<std::filesystem::path> extra_trust_file;
};

// Installs the neighbours; the cloud reads them from then on. Tests call it again to start anew.
void install_cloud_env(CloudEnv env);
std::shared_ptr<const CloudEnv> cloud_env();

// Helpers over the installed neighbours.
// The main window reads the cloud's minutes, engine and key again.
void emit_cloud_changed();
void emit_event(const commands::PageEvent& event, std::string_view window);
settings::AppSettings current_settings();
std::optional<std::filesystem::path> data_folder();

// Durations the way logs write them: 1.5s, 850.2ms.
std::string duration_text(std::chrono::nanoseconds d);
// The first n Unicode characters of a text (invalid UTF-8 replaced).
std::string first_chars(std::string_view text, std::size_t n);
// ["de", "fr"]
std::string quoted_list(const std::vector<std::string>& items);
// True when every byte is a tab or lies in 0x20..0x7E.
bool visible_ascii(std::string_view text);

}  // namespace pravik::cloud
