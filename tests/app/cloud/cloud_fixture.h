// The cloud's neighbours for a test: a private data folder, an in-memory secret store, the local
// server with its test certificate as the one extra trusted certificate, and a record of every
// event and log line, so that tests can prove the key never leaves in one of them.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "app/cloud/balance.h"
#include "app/cloud/borrow.h"
#include "app/cloud/dictation.h"
#include "app/cloud/engine.h"
#include "app/cloud/env.h"
#include "app/cloud/key.h"
#include "app/cloud/problems.h"
#include "app/cloud/stream.h"
#include "app/cloud/tidy.h"
#include "base/log.h"
#include "cloud_server.h"
#include "support/temp_dir.h"

namespace pravik::cloud::testing {

// Made once per test program and removed when it exits.
inline const std::filesystem::path& certificate_dir() {
  static pravik::testing::TempDir dir("cloud-cert");
  static const bool made = [] {
    const bool ok = make_test_certificate(dir.path());
    if (!ok) ADD_FAILURE() << "openssl could not make the test certificate";
    return ok;
  }();
  (void)made;
  return dir.path();
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<CloudServer>(certificate_dir());
    secrets_ = std::make_shared<secrets::MemorySecretStore>();
    identity_ = std::make_shared<secrets::MemorySecretStore>();
    sink_ =
        log::add_sink([](log::Level, std::string_view) { return true; },
                      [this](const log::Record& r) {
                        std::lock_guard l(m_);
                        logs_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
                      });
    install(env());
    reset_all();
  }
  void TearDown() override {
    reset_all();
    EXPECT_TRUE(end_streams(std::chrono::seconds(5))) << "a stream outlived its test";
    log::remove_sink(sink_);
    server_.reset();
    install_cloud_env(CloudEnv{});
  }

  static void reset_all() {
    reset_dictation_for_tests();
    reset_engine_cache_for_tests();
    reset_balance_for_tests();
    reset_borrow_for_tests();
    reset_tidy_for_tests();
    reset_maker_identity_for_tests();
    set_cached_key(std::nullopt);
    clear_cloud_problem();
    set_published_problem_quietly(std::nullopt);
  }

  virtual CloudEnv env() {
    CloudEnv e;
    e.emit = [this](const commands::PageEvent& event, std::string_view window) {
      std::lock_guard l(m_);
      events_.push_back({event.name(), std::string(window), event.payload()});
    };
    e.load_settings = [this] {
      std::lock_guard l(m_);
      return settings_;
    };
    e.data_dir = [this]() -> std::optional<std::filesystem::path> { return dir_.path(); };
    e.model_info = [this](const std::string& id) -> std::optional<ModelFacts> {
      std::lock_guard l(m_);
      for (const auto& m : models_)
        if (m.id == id) return m;
      return std::nullopt;
    };
    e.available_models = [this]() -> std::optional<std::vector<ModelFacts>> {
      std::lock_guard l(m_);
      return models_;
    };
    e.transcribe_samples = [this](std::vector<float>) -> Result<std::string> {
      ++mac_transcriptions_;
      return mac_text_;
    };
    e.secrets = secrets_;
    e.identity_secrets = identity_;
    e.speech_server = server_->https();
    e.minutes_server = server_->https();
    e.extra_trust_file = certificate_dir() / "cert.pem";
    return e;
  }
  void install(CloudEnv e) { install_cloud_env(std::move(e)); }

  void set_settings(const std::function<void(settings::AppSettings&)>& f) {
    std::lock_guard l(m_);
    f(settings_);
  }
  void with_mac_model(bool downloaded = true) {
    std::lock_guard l(m_);
    settings_.selected_model = "local-small";
    models_ = {ModelFacts{"local-small", "Local Small", downloaded, false}};
  }
  void use_key(const std::string& key) {
    set_cached_key(key);
    ASSERT_TRUE(write_engine(SpeechEngine::deepgram));
  }

  int events_named(const std::string& name) {
    std::lock_guard l(m_);
    int n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard l(m_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear_events() {
    std::lock_guard l(m_);
    events_.clear();
  }
  bool logged(const std::string& part) {
    std::lock_guard l(m_);
    for (const auto& line : logs_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  int logged_count(const std::string& part) {
    std::lock_guard l(m_);
    int n = 0;
    for (const auto& line : logs_)
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
  // Nothing the program said, logged or showed holds the text.
  void expect_nowhere(const std::string& secret) {
    std::lock_guard l(m_);
    for (const auto& line : logs_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& e : events_) EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.name;
  }

  struct Event {
    std::string name, window;
    nlohmann::json payload;
  };
  pravik::testing::TempDir dir_{"cloud"};
  std::unique_ptr<CloudServer> server_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_, identity_;
  std::mutex m_;
  settings::AppSettings settings_;
  std::vector<ModelFacts> models_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
  std::string mac_text_ = "words from this machine";
  std::atomic<int> mac_transcriptions_{0};
  int sink_ = 0;
};

inline std::vector<float> tone(size_t samples, float amplitude = 0.1f) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = amplitude * std::sin(float(i) * 0.05f);
  return v;
}

}  // namespace pravik::cloud::testing
