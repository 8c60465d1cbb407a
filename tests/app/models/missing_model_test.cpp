// The missing-model notice and the pill's download command against a real manager and hub.
#include "app/models/missing_model.h"

#include "manager_fixture.h"

namespace pravik::testing {
namespace {

class MissingModelTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    server_ =
        std::make_unique<TestServer>([](const Request&, Conn& c) { c.respond(404, "Not Found", {}, ""); });
    hub_url_ = server_->url();
    ui_.hide_recording_overlay = [this] { calls_.push_back("hide"); };
    ui_.open_main_at_route = [this](const std::string& r, const std::string& s) {
      calls_.push_back(r + "/" + s);
    };
  }
  void TearDown() override {
    server_->stop();
    ManagerFixture::TearDown();
  }
  std::unique_ptr<TestServer> server_;
  models::PillUi ui_;
  std::vector<std::string> calls_;
};

TEST_F(MissingModelTest, OnlyAHubModelThatIsNeitherHereNorComingIsMissing) {
  make_manager();
  EXPECT_FALSE(models::find_missing_model(manager_.get()));
  settings_.value.selected_model = "small";  // a URL model
  EXPECT_FALSE(models::find_missing_model(manager_.get()));
  settings_.value.selected_model = default_id();
  auto m = models::find_missing_model(manager_.get());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, default_id());
  EXPECT_FALSE(models::find_missing_model(nullptr));
}

TEST_F(MissingModelTest, PillCommandsOpenTheSettingsAndReportAFailedDownload) {
  timeouts_.backoff_unit = std::chrono::milliseconds(1);
  make_manager();
  models::open_speech_models(ui_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"hide", "settings/dictation"}));
  calls_.clear();
  EXPECT_FALSE(models::download_missing_model_from_pill(manager_, ui_).valid());
  EXPECT_EQ(calls_, (std::vector<std::string>{"hide", "settings/dictation"}));
  settings_.value.selected_model = default_id();
  auto done = models::download_missing_model_from_pill(manager_, ui_);
  ASSERT_TRUE(done.valid());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto failed = events_.payloads("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["model_id"], default_id());
  EXPECT_EQ(events_.count("model-download-cancelled"), 0);
}

}  // namespace
}  // namespace pravik::testing
