// Filling the cloud's neighbours from the running program and handing the dictation its hooks.
#include "app/cloud/start.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/cloud/borrow.h"
#include "app/cloud/dictation.h"
#include "app/cloud/engine.h"
#include "app/cloud/env.h"
#include "app/cloud/key.h"
#include "app/cloud/tidy.h"
#include "app/commands/events.h"
#include "app/config/app_dirs.h"
#include "app/dictation/notices.h"
#include "app/models/model_manager.h"
#include "app/models/setup_model.h"
#include "app/paste/text_rules.h"
#include "app/settings/settings.h"
#include "app/transcription/transcription_manager.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"

namespace pravik::cloud {
namespace {

std::string service_setting(const std::optional<std::filesystem::path>& dir, const char* key,
                            std::string fallback) {
  if (!dir) return fallback;
  // A few addresses; anything but a small regular file is no settings file.
  auto text = read_placed_file(*dir / "service-settings.json", 64u << 10);
  if (!text) return fallback;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return fallback;
  return j[key].get<std::string>();
}

ModelFacts facts(const models::ModelInfo& m) {
  return ModelFacts{m.id, m.name, m.is_downloaded, m.is_downloading};
}

// The user's ranked languages from the locale environment (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> locale_languages() {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    if (auto dot = tag.find_first_of(".@"); dot != std::string::npos) tag.resize(dot);
    if (tag.empty() || tag == "C" || tag == "POSIX") return;
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string s = list, cur;
    for (char c : s) {
      if (c == ':')
        add(cur), cur.clear();
      else
        cur += c;
    }
    add(cur);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) {
      add(v);
      break;
    }
  return out;
}

}  // namespace

void start_cloud(std::shared_ptr<models::ModelManager> models,
                 std::shared_ptr<transcription::TranscriptionManager> transcription) {
  CloudEnv env;
  env.emit = [](const commands::PageEvent& event, std::string_view window) {
    (void)commands::emit_to_window(window, event);
  };
  env.load_settings = [] { return settings::load_settings(); };
  env.data_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  std::weak_ptr<models::ModelManager> weak_models = models;
  env.model_info = [weak_models](const std::string& id) -> std::optional<ModelFacts> {
    auto m = weak_models.lock();
    if (!m) return std::nullopt;
    auto info = m->get_model_info(id);
    if (!info) return std::nullopt;
    return facts(*info);
  };
  env.available_models = [weak_models]() -> std::optional<std::vector<ModelFacts>> {
    auto m = weak_models.lock();
    if (!m) return std::nullopt;
    std::vector<ModelFacts> out;
    for (const auto& info : m->get_available_models()) out.push_back(facts(info));
    return out;
  };
  env.setup_model_downloading = []() -> std::optional<std::string> {
    auto s = models::setup_model_snapshot();
    if (s.state == "downloading" && s.model) return s.model;
    return std::nullopt;
  };
  std::weak_ptr<transcription::TranscriptionManager> weak_tm = transcription;
  env.initiate_model_load = [weak_tm] {
    if (auto tm = weak_tm.lock()) tm->initiate_model_load();
  };
  env.transcribe_samples = [weak_tm](std::vector<float> samples) -> Result<std::string> {
    auto tm = weak_tm.lock();
    if (!tm) return make_error("Model is not loaded for transcription.");
    return tm->transcribe_samples(std::move(samples));
  };
  env.apply_custom_words = [](const settings::AppSettings& s, const std::string& text,
                              const std::string& language, const std::vector<std::string>& languages) {
    const auto hint = language.empty() ? paste::LanguageHint::detect() : paste::LanguageHint::of(language);
    return paste::apply_text_rules(text, s, false, hint, languages);
  };
  env.preferred_languages = locale_languages;
  env.secrets = secrets::make_libsecret_store(kKeyService);
  env.identity_secrets = secrets::make_libsecret_store(kIdentityService);
  auto dir = env.data_dir();
  env.speech_server = service_setting(dir, "speech_server", kDefaultSpeechServer);
  env.minutes_server = service_setting(dir, "minutes_server", kDefaultMinutesServer);
#ifdef PRAVIK_TEST_SWITCHES
  // Only in a build made with its tests: the tests' stand-in server has a certificate of its own, and
  // a build given to users must trust no file the environment names.
  if (const char* ca = std::getenv("PRAVIK_CLOUD_TEST_CA"); ca && *ca) env.extra_trust_file = ca;
#endif
  install_cloud_env(std::move(env));
  check_borrowed_marker();
  // Waited for before the process ends: it reads the secret store, which must not be torn down
  // under it.
  // Without a thread the key is read here, before the start goes on.
  if (!try_start_tracked_thread("reading the cloud's key", warm_cloud_state)) warm_cloud_state();
}

dictation::CloudHooks dictation_cloud_hooks() {
  dictation::CloudHooks h;
  h.cloud_dictation_start = [](dictation::Practice p) {
    return cloud_dictation_start(p == dictation::Practice::local   ? SetupPractice::onMac
                                 : p == dictation::Practice::cloud ? SetupPractice::inCloud
                                                                   : SetupPractice::none);
  };
  h.cancel_cloud_dictation = [] { cancel_cloud_dictation(); };
  h.cloud_step = [](const std::vector<float>& samples, bool practice) {
    // The pipeline tells only whether this is a practice dictation; the practice that asked for
    // this machine never reaches the cloud, so a practice here that finds a route is the cloud's.
    auto r = cloud_release(samples, practice ? SetupPractice::inCloud : SetupPractice::none);
    dictation::CloudOutcome out;
    out.kind = r.kind == ReleaseResult::Kind::text    ? dictation::CloudOutcome::Kind::text
               : r.kind == ReleaseResult::Kind::error ? dictation::CloudOutcome::Kind::error
                                                      : dictation::CloudOutcome::Kind::stay_local;
    out.text = std::move(r.text);
    return out;
  };
  h.take_failure_notice = [] { return take_final_notice(); };
  h.take_pending_notice = [] { return cloud::take_pending_notice(); };
  h.meanwhile_percent = []() -> std::optional<uint32_t> {
    auto m = meanwhile_now();
    if (!m) return std::nullopt;
    return m->second;
  };
  h.clear_minutes_borrowed = [] { clear_minutes_borrowed(); };
  h.usage_engine_marker = [] { return dictation_word_source(); };
  h.cloud_tidy = [](std::chrono::milliseconds budget, const std::string& text, const std::string& language) {
    return cloud_tidy(text, language, budget);
  };
  h.choose_speech_engine = choose_engine_named;
  return h;
}

void note_app_event(const commands::PageEvent& event) {
  namespace ev = commands::ev;
  const std::string& name = event.name();
  if (name == ev::ModelDownloadProgress::kName) {
    on_download_progress(event.payload().dump());
  } else if (name == ev::ModelDownloadComplete::kName || name == ev::ModelDownloadCancelled::kName ||
             name == ev::ModelDownloadFailed::kName || name == ev::ModelDeleted::kName) {
    on_download_end(event.payload().dump());
  } else if (name == ev::ModelStateChanged::kName) {
    emit_cloud_changed();
  }
}

void main_window_focused() {
  clear_cloud_problem();
}

}  // namespace pravik::cloud
