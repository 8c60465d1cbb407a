// The cloud page commands and the cloud state Settings reads.
#include "app/cloud/commands.h"

#include <mutex>

#include "app/cloud/balance.h"
#include "app/cloud/batch.h"
#include "app/cloud/borrow.h"
#include "app/cloud/descriptions.h"
#include "app/cloud/dictation.h"
#include "app/cloud/env.h"
#include "app/cloud/key.h"
#include "app/cloud/minutes_history.h"
#include "app/cloud/tidy.h"
#include "app/history/history_manager.h"
#include "app/history/retry.h"
#include "app/paste/unicode.h"
#include "base/uuid.h"

namespace pravik::cloud {
namespace {

std::mutex g_step_mutex;
std::function<RetryText(const std::string&, bool)> g_step;

// Two checks at once would race to the secret store; one at a time.
std::mutex g_check_mutex;

}  // namespace

void from_json(const nlohmann::json& j, SpeechEngine& e) {
  if (!j.is_string()) throw nlohmann::json::type_error::create(302, "SpeechEngine must be a string", &j);
  auto parsed = engine_from_name(j.get<std::string>());
  if (!parsed)
    throw nlohmann::json::type_error::create(
        302, "unknown variant `" + j.get<std::string>() + "`, expected one of `mac`, `deepgram`, `minutes`",
        &j);
  e = *parsed;
}

nlohmann::ordered_json cloud_state() {
  const auto s = current_settings();
  nlohmann::ordered_json j;
  const SpeechEngine engine = stored_engine();
  const auto mac = downloaded_selected_model();
  const Meanwhile on_mac =
      mac ? Meanwhile::nothing : (meanwhile_now() ? Meanwhile::waiting : Meanwhile::nothing);
  const Meanwhile meanwhile = engine == SpeechEngine::deepgram ? Meanwhile::nothing : on_mac;
  auto key = cached_key();
  auto problem = published_problem();
  j["engine"] = engine_name(engine);
  j["available"] = true;
  j["keyEnding"] = key ? nlohmann::ordered_json(key_ending(*key)) : nlohmann::ordered_json(nullptr);
  j["problem"] =
      problem ? nlohmann::ordered_json(std::string(problem->name())) : nlohmann::ordered_json(nullptr);
  j["fallbackModel"] = mac ? nlohmann::ordered_json(*mac) : nlohmann::ordered_json(nullptr);
  j["keyterms"] = select_keyterms(s.custom_words);
  j["languageNotInCloud"] =
      resolve_cloud_language(s.selected_language, {}).kind == LanguageChoice::Kind::NotInCloud;
  j["minutes"] = minutes_state_json(minutes_state());
  j["meanwhile"] = meanwhile_name(meanwhile);
  j["meanwhileOnMac"] = meanwhile_name(on_mac);
  return j;
}

Result<std::string> check_key(const std::string& raw, bool choose) {
  std::lock_guard check(g_check_mutex);
  const std::string key = paste::uni::trim_text(raw);
  if (key.empty()) return make_error("empty");
  CloudOptions options;
  options.language = "en";
  auto result = listen_with_key(listen_address(), key, options, std::vector<float>(8000, 0.0f));
  if (auto* p = std::get_if<ProblemKind>(&result)) {
    log::info(kCommands, "A Deepgram key did not pass Check: {}", p->name());
    return make_error(std::string(p->name()));
  }
  if (Status s = write_deepgram_key(key); !s) {
    log::error(kCommands, "Could not keep the Deepgram key: {}", s.message());
    return make_error("keychain");
  }
  const std::string ending = key_ending(key);
  set_cached_key(key);
  set_published_problem_quietly(std::nullopt);
  clear_cloud_problem();
  if (choose) {
    if (Status s = write_engine(SpeechEngine::deepgram); !s) return s.error();
  } else {
    emit_cloud_changed();
  }
  log::info(kCommands, "A Deepgram key passed Check and was kept");
  return ending;
}

Status remove_key() {
  if (Status s = delete_deepgram_key(); !s) return s;
  set_cached_key(std::nullopt);
  set_published_problem_quietly(std::nullopt);
  clear_cloud_problem();
  return write_engine(SpeechEngine::mac);
}

Status minutes_refresh() {
  // A page's refresh never makes the identity (a keyring write): without one the free minutes stand.
  if (!existing_maker_identity()) return {};
  auto r = refresh_balance();
  if (auto* p = std::get_if<ProblemKind>(&r)) return make_error(std::string(p->name()));
  return {};
}

void set_retry_text_step(std::function<RetryText(const std::string& text, bool tidy)> step) {
  std::lock_guard l(g_step_mutex);
  g_step = std::move(step);
}

Status cloud_retry(history::HistoryManager& history, int64_t id) {
  auto read = history::read_entry_audio(history, id);
  if (!read) return read.error();
  const history::HistoryEntry& entry = read->entry;
  const std::vector<float>& samples = read->samples;
  const std::string turn_id = random_uuid();
  const uint64_t seconds = turn_seconds(samples.size());
  clear_tidy_turn();

  auto key = cached_key();
  auto options = dictation_cloud_options();
  std::optional<std::string> cloud_text;
  if (stored_engine() == SpeechEngine::deepgram && options && key) {
    auto result = send_recording_to_deepgram(*key, samples, *options);
    if (auto* t = std::get_if<CloudTranscript>(&result)) {
      publish_cloud_problem(std::nullopt);
      clear_cloud_problem();
      auto checked = check_heard_words(std::move(*t), samples);
      if (auto* heard = std::get_if<CloudTranscript>(&checked)) {
        std::optional<std::string> language = heard->language;
        if (!language && options->language != "multi") language = options->language;
        cloud_text = finish_cloud_transcript(*heard, language);
      } else {
        result = std::get<ProblemKind>(checked);
      }
    }
    if (auto* p = std::get_if<ProblemKind>(&result)) {
      log::warn(kCommands, "Try again: {}; the Mac takes over", p->display());
      if (p->is_key_or_account() || p->kind == ProblemKindTag::outOfMinutes) publish_cloud_problem(*p);
      set_cloud_problem(*p, engine_fingerprint(*key));
    }
  }
  std::string text;
  if (cloud_text) {
    text = *cloud_text;
  } else {
    auto mac = transcribe_on_mac(samples);
    if (!mac) return mac.error();
    text = *mac;
  }
  if (text.empty()) return make_error("Recording contains no speech");
  begin_tidy_turn(turn_id, seconds, true);
  RetryText step{text, std::nullopt, std::nullopt};
  {
    std::function<RetryText(const std::string&, bool)> fn;
    {
      std::lock_guard l(g_step_mutex);
      fn = g_step;
    }
    if (fn) step = fn(text, entry.post_process_requested);
  }
  clear_tidy_turn();
  auto updated =
      history.update_history_transcription(id, text, step.post_processed_text, step.post_process_prompt);
  if (!updated) return updated.error();
  return {};
}

void register_cloud_commands(commands::CommandRegistry& r) {
  describe_cloud_types(r.types());
  r.bind("cloud_state", [] { return commands::page_json(cloud_state()); });
  r.bind("cloud_choose", [](SpeechEngine engine) { return choose_engine(engine); });
  r.bind("cloud_check_key", [](const std::string& key) { return check_key(key, true); });
  r.bind("onboarding_check_cloud_key", [](const std::string& key) { return check_key(key, false); });
  r.bind("cloud_remove_key", [] { return remove_key(); });
  r.bind("minutes_refresh", [] { return minutes_refresh(); });
  r.bind("minutes_history", [](std::optional<int64_t> before) -> Result<commands::Json> {
    auto page = cloud::minutes_history(before);
    if (auto* e = std::get_if<std::string>(&page)) return make_error(*e);
    return commands::page_json(std::get<nlohmann::ordered_json>(page));
  });
  r.bind("cloud_retry", [](int64_t id, commands::CommandContext& ctx) -> Status {
    auto h = ctx.states ? ctx.states->get<history::HistoryManager>() : nullptr;
    if (!h) return make_error("The history is not available");
    return cloud_retry(*h, id);
  });
}

}  // namespace pravik::cloud
