// The model page commands: choosing the active model, status, delete of the selected model,
// failure and cancellation of downloads as the pages see them, and the headless listing.
#include "app/models/model_commands.h"

#include <sstream>
#include <thread>

#include "fake_engine.h"
#include "manager_fixture.h"

namespace pravik::testing {
namespace {

namespace cmd = models;

class ModelCommandsTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    server_ = std::make_unique<TestServer>([this](const Request& r, Conn& c) {
      if (r.path == "/host/ggml-small.bin" && !small_.empty()) return serve_ranged(r, c, small_);
      if (r.path == "/host/whisper-medium-q4_1.bin") {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
        c.send(std::string(1000, 'x'));
        c.pause(std::chrono::milliseconds(4000));
        return;
      }
      c.respond(404, "Not Found", {}, "");
    });
    host_url_ = server_->url("/host");
    hub_url_ = server_->url();
  }
  void TearDown() override {
    server_->stop();
    ManagerFixture::TearDown();
  }
  std::unique_ptr<TestServer> server_;
  std::string small_;
  FakeEngine engine_;
};

TEST_F(ModelCommandsTest, SetActiveModel) {
  write_file(models_ / "ggml-small.bin", "x");
  make_manager();
  auto e = engine_.control();
  EXPECT_EQ(cmd::set_active_model(*manager_, e, "nope").message(), "Model not found: nope");
  EXPECT_EQ(cmd::set_active_model(*manager_, e, "medium").message(), "Model not downloaded: medium");
  ASSERT_TRUE(cmd::set_active_model(*manager_, e, "small"));
  EXPECT_EQ(settings_.get().selected_model, "small");
  EXPECT_TRUE(settings_.get().onboarding_completed);
  EXPECT_EQ(cmd::get_transcription_model_status(e), "small");
  EXPECT_EQ(cmd::get_current_model(*manager_), "small");
  EXPECT_FALSE(cmd::is_model_loading(e));

  // A failed load puts the previous choice back.
  write_file(models_ / "custom.gguf", GgufWriter().bytes());
  manager_->rescan();
  settings_.value.onboarding_completed = false;
  engine_.next_load = make_error("Failed to load model custom: broken");
  EXPECT_EQ(cmd::set_active_model(*manager_, e, "custom").message(), "Failed to load model custom: broken");
  EXPECT_EQ(settings_.get().selected_model, "small");
  EXPECT_FALSE(settings_.get().onboarding_completed);

  // While another load runs, nothing happens.
  engine_.loading = true;
  EXPECT_TRUE(cmd::is_model_loading(e));
  EXPECT_EQ(cmd::set_active_model(*manager_, e, "custom").message(), "Model load already in progress");
  engine_.loading = false;

  // Unload-immediately stores the choice and loads nothing.
  engine_.next_load = {};
  settings_.value.unload_immediately = true;
  const int loads = engine_.loads;
  ASSERT_TRUE(cmd::set_active_model(*manager_, e, "custom"));
  EXPECT_EQ(engine_.loads, loads);
  auto p = events_.payloads("model-state-changed");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].dump(),
            R"({"event_type":"selection_changed","model_id":"custom","model_name":"Custom","error":null})");
}

TEST_F(ModelCommandsTest, DeletingTheSelectedModelUnloadsAndClearsTheChoice) {
  write_file(models_ / "ggml-small.bin", "x");
  settings_.value.selected_model = "small";
  make_manager();
  auto e = engine_.control();
  engine_.current = "small";
  ASSERT_TRUE(cmd::delete_model(*manager_, e, "small"));
  EXPECT_EQ(engine_.unloads, 1);
  EXPECT_EQ(settings_.get().selected_model, "");
  // A model that is not selected leaves the engine alone; a failing delete still clears a choice.
  engine_.current = "medium";
  ASSERT_TRUE(cmd::delete_model(*manager_, e, "turbo"));
  EXPECT_EQ(engine_.unloads, 1);
  settings_.value.selected_model = "gone";
  EXPECT_FALSE(cmd::delete_model(*manager_, e, "gone"));
  EXPECT_EQ(settings_.get().selected_model, "");
}

TEST_F(ModelCommandsTest, AFailedDownloadIsReportedAsAFailure) {
  make_manager();
  auto st = cmd::download_model(*manager_, "small");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(), "server returned HTTP 404 Not Found");
  auto failed = events_.payloads("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["model_id"], "small");
  EXPECT_EQ(failed[0]["error"], "server returned HTTP 404 Not Found");
  EXPECT_EQ(events_.count("model-download-cancelled"), 0);
  EXPECT_FALSE(cmd::download_model(*manager_, "nope"));
  EXPECT_EQ(events_.count("model-download-failed"), 2);
}

TEST_F(ModelCommandsTest, ACancelledDownloadIsNotAFailure) {
  make_manager();
  Status result = make_error("not run");
  std::thread t([&] { result = cmd::download_model(*manager_, "medium"); });
  for (int i = 0; i < 300 && server_->requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first bytes arrive
  cmd::cancel_download(*manager_, nullptr, "medium");
  t.join();
  EXPECT_TRUE(result) << result.message();
  EXPECT_EQ(events_.count("model-download-failed"), 0);
  EXPECT_EQ(events_.count("model-download-cancelled"), 1);
  EXPECT_EQ(fs::file_size(models_ / "whisper-medium-q4_1.bin.partial"), 1000u);
  EXPECT_EQ(info("medium").partial_size, 1000u);
}

TEST_F(ModelCommandsTest, CancelTakesTheModelOutOfSetUpsHands) {
  make_manager();
  auto data = root_ / "data";
  fs::create_directories(data);
  auto host = models::make_app_host({manager_, data, {}, {}});
  auto fetcher = models::Fetcher::create(host);
  host->save_record(models::Record{"medium", true});
  cmd::cancel_download(*manager_, fetcher.get(), "turbo");
  EXPECT_TRUE(fs::exists(data / "setup-model"));
  EXPECT_EQ(events_.count("onboarding-model"), 0);
  cmd::cancel_download(*manager_, fetcher.get(), "medium");
  EXPECT_FALSE(fs::exists(data / "setup-model"));
  auto p = events_.payloads("onboarding-model");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].dump(), R"({"model":null,"state":"none","chosen":false})");
  EXPECT_EQ(events_.count("cloud-changed"), 1);
}

TEST_F(ModelCommandsTest, ListingsForTheCommandLineAndThePages) {
  write_file(models_ / "ggml-small.bin", "x");
  make_manager();
  std::ostringstream out, err;
  ASSERT_EQ(cmd::print_model_list(*manager_, false, out, err), 0);
  std::istringstream lines(out.str());
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(first, "Available models (\u2713 = installed):");
  const std::size_t width = default_id().size();
  EXPECT_EQ(second, "     " + default_id() + "  Tiny  [recommended]");
  EXPECT_EQ(third,
            "     parakeet-tdt-0.6b-v3" + std::string(width - 20, ' ') + "  Parakeet V3  [recommended]");
  EXPECT_NE(out.str().find("  \u2713  small" + std::string(width - 5, ' ') + "  Whisper Small\n"),
            std::string::npos);

  std::ostringstream json;
  ASSERT_EQ(cmd::print_model_list(*manager_, true, json, err), 0);
  auto parsed = nlohmann::json::parse(json.str());
  ASSERT_EQ(parsed.size(), 17u);
  EXPECT_EQ(parsed[0]["id"], default_id());
  EXPECT_EQ(json.str().substr(0, 8), "[\n  {\n  ");
  EXPECT_EQ(cmd::get_available_models(*manager_).size(), 17u);
  EXPECT_TRUE(cmd::get_model_info(*manager_, "nope").is_null());
  EXPECT_EQ(cmd::get_model_info(*manager_, "small")["is_downloaded"], true);
  ASSERT_TRUE(cmd::rescan_local_models(manager_));
  EXPECT_EQ(events_.count("models-updated"), 1);
}

}  // namespace
}  // namespace pravik::testing
