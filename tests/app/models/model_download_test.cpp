// The download flow against a local file host and a minimal hub: URL files, archives, hub files
// into the shared cache with attempts, stalls, back-off, cancellation and the mirror fallback.
#include <thread>

#include "app/models/digest.h"
#include "archive_writer.h"
#include "base/log.h"
#include "manager_fixture.h"

namespace pravik::testing {
namespace {

// A minimal hub: /{owner}/{name}/resolve/{revision}/{file} answers HEAD with the commit, the
// file's hash and size, and GET with the bytes (ranges honoured). /mirror/... serves the same.
struct Hub {
  std::map<std::string, std::string> files;  // "{repo}/{file}" -> bytes
  std::string commit = kTestCommit;
  std::atomic<int> fail_gets{0};
  std::atomic<bool> fail_parallel{false};  // refuse closed ranges (the parallel streams)
  std::atomic<bool> cut_parallel{false};   // closed ranges after the first end half-way
  enum class Hash { lfs, git, none };
  std::atomic<Hash> hash{Hash::lfs};
  std::atomic<bool> redirect{false};  // answer resolve with 302 to /cdn/..., as the public hub does
  std::atomic<bool> stall_gets{false};
  std::atomic<bool> corrupt{false};
  std::atomic<bool> missing{false};

  void handle(const Request& r, Conn& c) {
    const std::string mirror = "/mirror/";
    if (r.path.rfind(mirror, 0) == 0) {
      // /mirror/{repo}/{revision}/{file}
      std::string rest = r.path.substr(mirror.size());
      auto p1 = rest.find('/');
      auto p2 = rest.find('/', p1 + 1);
      auto p3 = rest.find('/', p2 + 1);
      std::string key = rest.substr(0, p2) + "/" + rest.substr(p3 + 1);
      if (!files.count(key)) return c.respond(404, "Not Found", {}, "");
      return serve_ranged(r, c, files[key]);
    }
    if (r.path.rfind("/cdn/", 0) == 0) {
      auto key = r.path.substr(5);
      if (!files.count(key)) return c.respond(404, "Not Found", {}, "");
      return serve_ranged(r, c, files[key]);
    }
    auto at = r.path.find("/resolve/");
    if (at == std::string::npos) return c.respond(404, "Not Found", {}, "");
    std::string repo = r.path.substr(1, at - 1);
    std::string rest = r.path.substr(at + 9);
    std::string file = rest.substr(rest.find('/') + 1);
    std::string key = repo + "/" + file;
    if (missing.load() || !files.count(key)) return c.respond(404, "Not Found", {}, "");
    const std::string& data = files[key];
    std::string served = corrupt.load() ? std::string(data.size(), 'x') : data;
    auto sha = sha256_of(data);
    std::vector<std::pair<std::string, std::string>> h = {{"X-Repo-Commit", commit}};
    if (hash.load() == Hash::lfs) {
      h.push_back({"X-Linked-Etag", "\"" + sha + "\""});
      h.push_back({"X-Linked-Size", std::to_string(data.size())});
      h.push_back({"ETag", "\"" + sha + "\""});
    } else if (hash.load() == Hash::git) {
      h.push_back({"ETag", "\"" + git_sha1_of(data) + "\""});
    }
    if (redirect.load()) {
      h.push_back({"Location", "/cdn/" + key});
      return c.respond(302, "Found", h, "", r.method == "HEAD");
    }
    if (r.method == "HEAD") return c.respond(200, "OK", h, data, true);
    if (fail_parallel.load() && r.range() && r.range()->second)
      return c.respond(500, "Internal Server Error", {}, "busy");
    if (cut_parallel.load() && r.range() && r.range()->second && r.range()->first > 0) {
      auto [a, b] = *r.range();
      c.pause(std::chrono::milliseconds(300));  // the first range completes before these end
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
             std::to_string(*b) + "/" + std::to_string(data.size()) +
             "\r\nContent-Length: " + std::to_string(*b - a + 1) + "\r\nConnection: close\r\n\r\n");
      c.send(data.substr(a, (*b - a + 1) / 2));
      return;
    }
    if (fail_gets.load() > 0) {
      --fail_gets;
      return c.respond(500, "Internal Server Error", {}, "busy");
    }
    if (stall_gets.load()) {
      auto range = r.range();
      std::uint64_t a = range ? range->first : 0;
      std::uint64_t b = range && range->second ? *range->second : data.size() - 1;
      if (range)
        c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
               std::to_string(b) + "/" + std::to_string(data.size()) +
               "\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\nConnection: close\r\n\r\n");
      else
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
               "\r\nConnection: close\r\n\r\n");
      c.pause(std::chrono::milliseconds(3000));
      return;
    }
    serve_ranged(r, c, served);
  }
  static std::string git_sha1_of(const std::string& data) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    auto p = fs::temp_directory_path() / ("pravik-hub-sha1-" + std::to_string(::getpid()));
    write_file(p, data);
    auto h = models::git_blob_sha1_file(p);
    fs::remove(p);
    return *h;
  }
  static std::string sha256_of(const std::string& data) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    auto p = fs::temp_directory_path() / ("pravik-hub-hash-" + std::to_string(::getpid()));
    write_file(p, data);
    auto h = models::sha256_file(p);
    fs::remove(p);
    return *h;
  }
};

class ModelDownloadTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    weights_ = pattern(200000, 11);
    hub_.files[std::string(kTestRepo) + "/tiny-Q8_0.gguf"] = weights_;
    server_ = std::make_unique<TestServer>([this](const Request& r, Conn& c) {
      if (r.path.rfind("/host/", 0) == 0) return host(r, c);
      hub_.handle(r, c);
    });
    hub_url_ = server_->url();
    host_url_ = server_->url("/host");
    log_sink_ = log::add_sink([](log::Level, std::string_view) { return true; },
                              [this](const log::Record& r) {
                                std::lock_guard<std::mutex> lock(log_mutex_);
                                logs_.push_back(std::string(r.message));
                              });
  }
  void TearDown() override {
    log::remove_sink(log_sink_);
    server_->stop();
    ManagerFixture::TearDown();
  }
  void host(const Request& r, Conn& c) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(host_mutex_);
      auto it = host_files_.find(r.path.substr(6));
      if (it == host_files_.end()) return c.respond(404, "Not Found", {}, "");
      body = it->second;
    }
    serve_ranged(r, c, body);
  }
  void host_file(const std::string& name, std::string data) {
    std::lock_guard<std::mutex> lock(host_mutex_);
    host_files_[name] = std::move(data);
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& l : logs_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path repo_dir() const { return hf_home_ / "hub" / ("models--" + replace_slashes(kTestRepo)); }
  void expect_idle(const std::string& id) {
    EXPECT_FALSE(info(id).is_downloading);
    EXPECT_FALSE(manager_->is_download_running(id));
  }
  int gets() {
    int n = 0;
    for (const auto& r : server_->log()) n += r.method == "GET";
    return n;
  }

  std::string weights_;
  Hub hub_;
  std::mutex host_mutex_;
  std::map<std::string, std::string> host_files_;
  std::unique_ptr<TestServer> server_;
  int log_sink_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

TEST_F(ModelDownloadTest, HubDownloadWritesTheSharedCacheLayout) {
  make_manager();
  ASSERT_TRUE(manager_->download_model(default_id()));
  const auto sha = Hub::sha256_of(weights_);
  EXPECT_EQ(read_file(repo_dir() / "blobs" / sha), weights_);
  const fs::path snap = repo_dir() / "snapshots" / kTestCommit / "tiny-Q8_0.gguf";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(snap)));
  EXPECT_EQ(read_file(snap), weights_);
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kTestCommit);
  EXPECT_TRUE(info(default_id()).is_downloaded);
  expect_idle(default_id());
  EXPECT_EQ(events_.count("model-download-complete"), 1);
  auto last = events_.payloads("model-download-progress").back();
  EXPECT_EQ(last["downloaded"], weights_.size());
  EXPECT_EQ(gets(), 4);  // four parallel ranges in the first attempt
  EXPECT_EQ(*manager_->resolve_model_for_load(default_id()), snap);
  // A file already cached is not fetched again.
  const int before = server_->requests();
  ASSERT_TRUE(manager_->download_model(default_id()));
  EXPECT_EQ(server_->requests(), before);
  EXPECT_EQ(events_.count("model-download-complete"), 2);
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
    EXPECT_EQ(e.path().filename().string().find(".sync.part"), std::string::npos);
}

TEST_F(ModelDownloadTest, HubAnswersAreVerifiedWhateverHashTheyCarry) {
  struct Case {
    Hub::Hash hash;
    bool redirect;
    bool ok;
  };
  for (const Case& c : {Case{Hub::Hash::lfs, true, true}, Case{Hub::Hash::git, false, true},
                        Case{Hub::Hash::none, false, false}}) {
    fs::remove_all(hf_home_);
    hub_.hash = c.hash;
    hub_.redirect = c.redirect;
    make_manager();
    auto st = manager_->download_model(default_id());
    EXPECT_EQ(st.ok(), c.ok) << int(c.hash) << " " << st.message();
    if (c.ok) {
      EXPECT_EQ(read_file(repo_dir() / "snapshots" / kTestCommit / "tiny-Q8_0.gguf"), weights_);
    } else {
      EXPECT_NE(st.message().find("reported no content hash"), std::string::npos) << st.message();
      EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
    }
  }
}

TEST_F(ModelDownloadTest, AFailedAttemptIsRetriedWithOneStream) {
  hub_.fail_parallel = true;
  make_manager();
  ASSERT_TRUE(manager_->download_model(default_id()));
  EXPECT_TRUE(logged("HF download attempt 1/4 failed for " + default_id() + " using 4 concurrent stream(s)"));
  EXPECT_TRUE(logged("retrying with 1 stream(s) in 0.02s"));
  EXPECT_TRUE(logged("HF download attempt 2/4 for " + default_id() + " using 1 concurrent stream(s)"));
  EXPECT_TRUE(info(default_id()).is_downloaded);
  // The page hears of the failed attempt and the wait, so that it can say why nothing moves yet.
  const auto retries = events_.payloads("model-download-retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["model_id"], default_id());
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[0]["attempts"], 4);
  EXPECT_EQ(retries[0]["wait_ms"], 20);
  EXPECT_FALSE(retries[0]["error"].get<std::string>().empty());
}

TEST_F(ModelDownloadTest, AnInterruptedParallelAttemptIsResumedFromItsContiguousPart) {
  hub_.cut_parallel = true;
  make_manager();
  ASSERT_TRUE(manager_->download_model(default_id()));
  EXPECT_EQ(read_file(repo_dir() / "snapshots" / kTestCommit / "tiny-Q8_0.gguf"), weights_);
  // Four ranges of 50000 bytes: the first arrives whole, the others are cut (or stopped when one
  // fails); the next attempt asks only for what follows the contiguous part.
  std::vector<std::string> ranges;
  for (const auto& r : server_->log())
    if (r.method == "GET") ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "-");
  ASSERT_FALSE(ranges.empty());
  const std::string& last = ranges.back();
  ASSERT_EQ(last.rfind("bytes=", 0), 0u) << ::testing::PrintToString(ranges);
  const auto start = std::stoull(last.substr(6));
  EXPECT_GE(start, 50000u);
  EXPECT_LE(start, 75000u);
  EXPECT_EQ(last.back(), '-');
}

TEST_F(ModelDownloadTest, AnEarlierPartialBlobIsContinuedOnlyWhenItCanBeTheFilesStart) {
  // What an earlier run left in blobs/<hash>.sync.part, the GETs the download then makes and the
  // lowest byte they ask for (a GET without a range asks from 0).
  struct Case {
    std::string what;
    std::string partial;
    int gets;
    std::uint64_t lowest_start;
  };
  const std::vector<Case> cases = {
      {"a prefix", weights_.substr(0, 120000), 4, 120000},
      {"longer than the file", weights_ + "trailing bytes", 4, 0},
      {"the whole file", weights_, 0, 0},
      // Verification deletes it; the second attempt fetches the file whole with one stream.
      {"full-size but wrong", std::string(weights_.size(), 'x'), 1, 0},
  };
  const std::string sha = Hub::sha256_of(weights_);
  for (const auto& c : cases) {
    fs::remove_all(hf_home_);
    write_file(repo_dir() / "blobs" / (sha + ".sync.part"), c.partial);
    make_manager();
    const std::size_t before = server_->log().size();
    auto st = manager_->download_model(default_id());
    ASSERT_TRUE(st) << c.what << ": " << st.message();
    EXPECT_EQ(read_file(repo_dir() / "snapshots" / kTestCommit / "tiny-Q8_0.gguf"), weights_) << c.what;
    int gets = 0;
    std::optional<std::uint64_t> lowest;
    const auto log = server_->log();
    for (std::size_t i = before; i < log.size(); ++i) {
      if (log[i].method != "GET") continue;
      ++gets;
      const std::uint64_t start = log[i].range() ? log[i].range()->first : 0;
      lowest = std::min(lowest.value_or(start), start);
    }
    EXPECT_EQ(gets, c.gets) << c.what;
    if (c.gets > 0) {
      EXPECT_EQ(lowest, c.lowest_start) << c.what;
    }
    // Only the blob stays: neither the partial blob nor its lock.
    std::vector<std::string> blobs;
    for (const auto& e : fs::directory_iterator(repo_dir() / "blobs")) blobs.push_back(e.path().filename());
    EXPECT_EQ(blobs, std::vector<std::string>{sha}) << c.what;
  }
}

TEST_F(ModelDownloadTest, ContentNotMatchingTheHubsHashNeverCompletes) {
  hub_.corrupt = true;
  make_manager();
  auto st = manager_->download_model(default_id());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(),
            "Hugging Face download failed after 4 attempt(s): Download verification failed for "
            "tiny-Q8_0.gguf: file "
            "is corrupt. Please retry.");
  EXPECT_FALSE(info(default_id()).is_downloaded);
  expect_idle(default_id());
  EXPECT_EQ(events_.count("model-download-complete"), 0);
  EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
}

TEST_F(ModelDownloadTest, StallsAreRetriedOnlyFromAParallelAttempt) {
  hub_.stall_gets = true;
  make_manager();
  auto st = manager_->download_model(default_id());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(),
            "Hugging Face download failed after 2 attempt(s): transfer stalled: no progress for 0.6s");
  EXPECT_TRUE(logged("HF download attempt 1/4 stalled for"));
  expect_idle(default_id());
}

TEST_F(ModelDownloadTest, MirrorsServeAPinnedFileWithAKnownHash) {
  hub_.missing = true;
  hub_.files[std::string(kTestRepo) + "/tiny-Q8_0.gguf"] = weights_;
  const auto sha = Hub::sha256_of(weights_);
  // Two mirrors: the first has nothing, the second serves the file.
  auto cat =
      nlohmann::json::parse(catalogue_json(server_->url("/mirror/none///"), sha, true, weights_.size()));
  cat["mirrors"].push_back(server_->url("/mirror/"));
  make_manager(cat.dump());
  auto st = manager_->download_model(default_id());
  ASSERT_TRUE(st) << st.message();
  EXPECT_EQ(read_file(models_ / "tiny-Q8_0.gguf"), weights_);
  EXPECT_TRUE(logged("Mirror download failed for " + default_id()));
  EXPECT_TRUE(info(default_id()).is_downloaded);
  EXPECT_EQ(events_.count("model-download-complete"), 1);
  expect_idle(default_id());
}

TEST_F(ModelDownloadTest, NoMirrorWithoutAKnownHash) {
  hub_.missing = true;
  make_manager(catalogue_json(server_->url("/mirror/"), std::nullopt, true));
  auto st = manager_->download_model(default_id());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message().rfind(
                "Hugging Face download failed after 4 attempt(s): the hub answered HTTP 404 Not Found", 0),
            0u)
      << st.message();
}

TEST_F(ModelDownloadTest, CancelDuringTheBackOffEndsQuietly) {
  hub_.fail_gets = 1000;
  // A back-off far longer than the test may take: only a cancel that cuts it short ends in time.
  timeouts_.backoff_unit = std::chrono::seconds(120);
  make_manager();
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && gets() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    manager_->cancel_download(default_id());
  });
  auto started = std::chrono::steady_clock::now();
  auto st = manager_->download_model(default_id());
  canceller.join();
  EXPECT_TRUE(st) << st.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(events_.count("model-download-complete"), 0);
  EXPECT_EQ(events_.count("model-download-cancelled"), 1);
  expect_idle(default_id());
}

TEST_F(ModelDownloadTest, OneDownloadPerModelAndNoDeleteWhileItRuns) {
  hub_.stall_gets = true;
  timeouts_.hub_stall = std::chrono::milliseconds(10000);
  make_manager();
  Status first;
  std::thread t([&] { first = manager_->download_model(default_id()); });
  for (int i = 0; i < 300 && !manager_->is_download_running(default_id()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(info(default_id()).is_downloading);
  auto second = manager_->download_model(default_id());
  ASSERT_FALSE(second);
  EXPECT_TRUE(models::is_already_downloading_error(second.error()));
  EXPECT_FALSE(manager_->delete_model(default_id()));
  manager_->update_download_status();
  EXPECT_TRUE(info(default_id()).is_downloading);  // a refresh keeps a running download's flag
  manager_->cancel_download(default_id());
  EXPECT_FALSE(info(default_id()).is_downloading);  // at once
  t.join();
  EXPECT_TRUE(first) << first.message();
  expect_idle(default_id());
}

TEST_F(ModelDownloadTest, UrlModelIsDownloadedIntoTheModelsFolder) {
  const std::string small = legacy_whisper_bytes();
  host_file("ggml-small.bin", small);
  make_manager();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(read_file(models_ / "ggml-small.bin"), small);
  EXPECT_FALSE(fs::exists(models_ / "ggml-small.bin.partial"));
  EXPECT_TRUE(info("small").is_downloaded);
  EXPECT_EQ(events_.count("model-verification-completed"), 1);
  EXPECT_EQ(events_.count("model-download-complete"), 1);
  // Already there: a leftover partial goes, nothing is announced.
  write_file(models_ / "ggml-small.bin.partial", "old");
  events_.clear();
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_FALSE(fs::exists(models_ / "ggml-small.bin.partial"));
  EXPECT_TRUE(events_.names().empty());
  EXPECT_EQ(manager_->download_model("custom-none").message(), "Model not found: custom-none");
}

TEST_F(ModelDownloadTest, AWrongFileForABuiltInModelIsRefusedAndNothingInstalled) {
  const std::string legacy = legacy_whisper_bytes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(28, 'x'), "it is neither a GGUF nor a Whisper model file"},
      {"<html><body>Service Unavailable</body></html>\n", "it is neither a GGUF nor a Whisper model file"},
      {legacy.substr(0, legacy.size() - 8), "it ends inside a tensor's data"},
      {GgufWriter().str("general.architecture", "whisper").bytes(), "it holds no tensors"},
  };
  make_manager();
  for (const auto& [body, why] : cases) {
    host_file("ggml-small.bin", body);
    events_.clear();
    auto st = manager_->download_model("small");
    ASSERT_FALSE(st) << why;
    EXPECT_EQ(st.message(), "The file downloaded for model small is not a usable model (" + why +
                                "); nothing was installed.");
    EXPECT_FALSE(fs::exists(models_ / "ggml-small.bin")) << why;
    EXPECT_FALSE(fs::exists(models_ / "ggml-small.bin.partial")) << why;
    EXPECT_FALSE(info("small").is_downloaded) << why;
    EXPECT_EQ(events_.count("model-download-complete"), 0) << why;
    expect_idle("small");
  }
  // A GGUF file is as good as the older format.
  const std::string gguf = GgufWriter().str("general.architecture", "whisper").tensor("a", {4}).bytes();
  host_file("ggml-small.bin", gguf);
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(read_file(models_ / "ggml-small.bin"), gguf);
}

TEST_F(ModelDownloadTest, AnArchiveWithoutAModelIsRefusedAndNothingInstalled) {
  fs::path archive = root_ / "not-a-model.tar.gz";
  write_tar_gz(archive, {{"moonshine-base", "", TarEntry::dir},
                         {"moonshine-base/index.html", "<html>Not Found</html>"},
                         {"moonshine-base/model.onnx", "<html>Not Found</html>"}});
  host_file("moonshine-base.tar.gz", read_file(archive));
  make_manager();
  auto st = manager_->download_model("moonshine-base");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(),
            "The archive downloaded for model moonshine-base holds no usable model (it holds no ONNX model "
            "file); nothing was installed.");
  EXPECT_EQ(events_.count("model-extraction-failed"), 1);
  EXPECT_EQ(events_.count("model-download-complete"), 0);
  for (const char* left : {"moonshine-base", "moonshine-base.partial", "moonshine-base.extracting"})
    EXPECT_FALSE(fs::exists(models_ / left)) << left;
  EXPECT_FALSE(info("moonshine-base").is_downloaded);
  expect_idle("moonshine-base");
}

TEST_F(ModelDownloadTest, ArchiveWithOneFolderBecomesTheModelFolder) {
  fs::path archive = root_ / "moonshine.tar.gz";
  write_tar_gz(archive, {{"moonshine-base", "", TarEntry::dir},
                         {"moonshine-base/encoder_model.onnx", "enc"},
                         {"moonshine-base/tokenizer.json", "{}"},
                         {"README", "loose file"}});
  host_file("moonshine-base.tar.gz", read_file(archive));
  make_manager();
  ASSERT_TRUE(manager_->download_model("moonshine-base"));
  EXPECT_EQ(read_file(models_ / "moonshine-base" / "encoder_model.onnx"), "enc");
  EXPECT_FALSE(fs::exists(models_ / "moonshine-base" / "README"));
  EXPECT_FALSE(fs::exists(models_ / "moonshine-base.extracting"));
  EXPECT_FALSE(fs::exists(models_ / "moonshine-base.partial"));
  EXPECT_TRUE(info("moonshine-base").is_downloaded);
  EXPECT_EQ(events_.count("model-extraction-completed"), 1);
  auto p = manager_->resolve_model_for_load("moonshine-base");
  ASSERT_TRUE(p) << p.message();
}

TEST_F(ModelDownloadTest, UnsafeArchivesAreRefusedAndNothingLeavesTheFolder) {
  const std::vector<std::pair<std::string, std::vector<TarEntry>>> cases = {
      {"symlink",
       {{"m", "", TarEntry::dir}, {"m/link", "", TarEntry::symlink, "/"}, {"m/link/escape.txt", "x"}}},
      {"hardlink", {{"m/a", "x"}, {"m/b", "", TarEntry::hardlink, "/etc/passwd"}}},
      {"parent steps", {{"m/../../escape.txt", "x"}}},
      {"absolute", {{(root_ / "escape.txt").string(), "x"}}},
  };
  make_manager();
  for (const auto& [what, entries] : cases) {
    fs::path archive = root_ / "bad.tar.gz";
    write_tar_gz(archive, entries);
    host_file("moonshine-base.tar.gz", read_file(archive));
    events_.clear();
    auto st = manager_->download_model("moonshine-base");
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.message().rfind("Failed to extract archive: refusing the archive", 0), 0u) << st.message();
    EXPECT_EQ(events_.count("model-extraction-failed"), 1) << what;
    EXPECT_FALSE(fs::exists(models_ / "moonshine-base.partial")) << what;
    EXPECT_FALSE(fs::exists(models_ / "moonshine-base")) << what;
    EXPECT_FALSE(fs::exists(root_ / "escape.txt")) << what;
    EXPECT_FALSE(fs::exists(models_.parent_path().parent_path() / "escape.txt")) << what;
    expect_idle("moonshine-base");
  }
}

TEST_F(ModelDownloadTest, ArchiveBombsAreRefusedAndNothingIsLeftBehind) {
  // The smallest archive model (31 MB) may unpack to four times that, 124 MiB.
  const std::string id = "moonshine-tiny-streaming-en";
  std::vector<TarEntry> many = {{id, "", TarEntry::dir}};
  for (int i = 0; i < 10001; ++i) many.push_back({id + "/" + std::to_string(i), ""});
  const std::vector<std::pair<std::string, std::vector<TarEntry>>> cases = {
      {"zeros",
       {{id + "/encoder_model.onnx", "", TarEntry::zeros, "", 100u << 20},
        {id + "/decoder_model.onnx", "", TarEntry::zeros, "", 100u << 20}}},
      {"sparse", {{id + "/encoder_model.onnx", "\x08", TarEntry::sparse, "", 1ull << 40}}},
      {"entries", many},
  };
  make_manager();
  for (const auto& [what, entries] : cases) {
    const fs::path archive = root_ / "bomb.tar.gz";
    write_tar_gz(archive, entries);
    EXPECT_LT(fs::file_size(archive), 2u << 20) << what;
    host_file(id + ".tar.gz", read_file(archive));
    events_.clear();
    auto st = manager_->download_model(id);
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.message().rfind("Failed to extract archive: refusing the archive: it ", 0), 0u)
        << st.message();
    EXPECT_EQ(events_.count("model-extraction-failed"), 1) << what;
    EXPECT_FALSE(fs::exists(models_ / (id + ".partial"))) << what;
    EXPECT_FALSE(fs::exists(models_ / (id + ".extracting"))) << what;
    EXPECT_FALSE(fs::exists(models_ / id)) << what;
    EXPECT_FALSE(info(id).is_downloaded) << what;
    expect_idle(id);
  }
}

}  // namespace
}  // namespace pravik::testing
