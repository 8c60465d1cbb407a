// A model manager in temporary folders (models folder, HF_HOME, resources) with a small test
// catalogue, in-memory settings and recorded events; hub and host addresses point at local servers.
#pragma once

#include <fmt/format.h>

#include "test_server.h"
#include "test_support.h"

namespace pravik::testing {

inline const char* kTestRepo = "test-owner/tiny-gguf";
inline const char* kTestCommit = "0123456789abcdef0123456789abcdef01234567";

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("mgr");
    models_ = root_ / "models";
    hf_home_ = root_ / "hf";
    resources_ = root_ / "resources";
    hf_ = std::make_unique<ScopedHfHome>(hf_home_);
    timeouts_.connect = std::chrono::milliseconds(2000);
    timeouts_.response = std::chrono::milliseconds(2000);
    timeouts_.stall = std::chrono::milliseconds(2000);
    timeouts_.hub_stall = std::chrono::milliseconds(600);
    timeouts_.hub_watchdog = std::chrono::milliseconds(100);
    timeouts_.backoff_unit = std::chrono::milliseconds(10);
  }
  void TearDown() override {
    manager_.reset();
    hf_.reset();
    fs::remove_all(root_);
  }

  // A catalogue of one model with two quants (the default Q8_0 and Q4_K_M); `sha` fills both
  // files' hashes and a revision when given.
  std::string catalogue_json(const std::string& mirror, const std::optional<std::string>& sha_q8,
                             bool pinned = false, std::uint64_t size_q8 = 0) const {
    nlohmann::json m = {{"id", kTestRepo},
                        {"name", "Tiny"},
                        {"description", "A tiny test model"},
                        {"languages", {"en", "zh-Hans", "zh"}},
                        {"capabilities", {{"streaming", false}, {"translate", true}, {"lang_detect", true}}},
                        {"speed_score", 50},
                        {"accuracy_score", 40},
                        {"files",
                         {{{"filename", "tiny-Q4_K_M.gguf"}, {"quant", "Q4_K_M"}, {"size_bytes", 100}},
                          {{"filename", "tiny-Q8_0.gguf"},
                           {"quant", "Q8_0"},
                           {"size_bytes", size_q8},
                           {"sha256", sha_q8 ? nlohmann::json(*sha_q8) : nlohmann::json(nullptr)}}}},
                        {"default_quant", "Q8_0"},
                        {"recommended", true},
                        {"recommended_rank", 1}};
    if (pinned) m["revision"] = kTestCommit;
    nlohmann::json c = {{"catalog_version", 2}, {"mirrors", nlohmann::json::array()}, {"models", {m}}};
    if (!mirror.empty()) c["mirrors"].push_back(mirror);
    return c.dump();
  }

  void make_manager(const std::string& catalogue = "") {
    models::ModelManagerOptions o;
    o.models_dir = models_;
    o.resource_dir = resources_;
    auto parsed = models::parse_catalog(catalogue.empty() ? catalogue_json("", std::nullopt) : catalogue);
    ASSERT_TRUE(parsed) << parsed.message();
    o.catalog = models::CatalogView::build(std::move(parsed).value());
    o.settings = settings_.access();
    o.events = events_.sink();
    o.model_host = host_url_.empty() ? "https://models.invalid" : host_url_;
    o.hub_endpoint = hub_url_.empty() ? "https://hub.invalid" : hub_url_;
    o.timeouts = timeouts_;
    auto m = models::ModelManager::create(std::move(o));
    ASSERT_TRUE(m) << m.message();
    manager_ = *m;
  }

  // Places a file in the cache layout: blob, snapshot link and refs/<ref>.
  fs::path put_in_cache(const std::string& repo, const std::string& file, const std::string& data,
                        const std::string& ref = "main", const std::string& commit = kTestCommit) {
    fs::path repo_dir = hf_home_ / "hub" / ("models--" + replace_slashes(repo));
    std::string blob_name = "blob" + std::to_string(std::hash<std::string>{}(file + data));
    write_file(repo_dir / "blobs" / blob_name, data);
    fs::path snap = repo_dir / "snapshots" / commit / file;
    fs::create_directories(snap.parent_path());
    fs::path target = "../..";
    for (char c : file)
      if (c == '/') target /= "..";
    fs::create_symlink(target / "blobs" / blob_name, snap);
    write_file(repo_dir / "refs" / ref, commit + "\n");
    return snap;
  }
  static std::string replace_slashes(const std::string& repo) {
    std::string out;
    for (char c : repo) out += c == '/' ? std::string("--") : std::string(1, c);
    return out;
  }
  models::ModelInfo info(const std::string& id) {
    auto i = manager_->get_model_info(id);
    EXPECT_TRUE(i) << id;
    return i.value_or(models::ModelInfo{});
  }

  fs::path root_, models_, hf_home_, resources_;
  std::unique_ptr<ScopedHfHome> hf_;
  MemorySettings settings_;
  Events events_;
  models::DownloadTimeouts timeouts_;
  std::string host_url_, hub_url_;
  std::shared_ptr<models::ModelManager> manager_;
};

inline std::string default_id() {
  return std::string(kTestRepo) + "/tiny-Q8_0.gguf";
}
inline std::string q4_id() {
  return std::string(kTestRepo) + "/tiny-Q4_K_M.gguf";
}

}  // namespace pravik::testing
