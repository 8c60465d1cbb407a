// Set-up's model flow over a scripted host: plans, the background download, resume at launch, the
// record file, and the removal of part files through the application's host.
#include "app/models/setup_model.h"

#include <future>

#include "manager_fixture.h"

namespace pravik::testing {
namespace {

using models::Fetcher;
using models::ModelStatus;
using models::Record;
using models::SetupModel;

struct FakeHost : models::SetupHost {
  std::mutex mutex;
  std::map<std::string, ModelStatus> models;
  std::string selected;
  std::optional<Record> record;
  bool ended = false;
  std::vector<std::string> calls;
  std::function<Status(const std::string&)> fetch = [](const std::string&) { return Status{}; };
  Status use_result;
  std::vector<SetupModel> announced;

  void note(std::string c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(c));
  }
  int count(const std::string& c) {
    std::lock_guard<std::mutex> lock(mutex);
    return int(std::count(calls.begin(), calls.end(), c));
  }
  std::optional<ModelStatus> model_status(const std::string& m) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = models.find(m);
    if (it == models.end()) return std::nullopt;
    return it->second;
  }
  Status fetch_model(const std::string& m) override {
    note("fetch:" + m);
    return fetch(m);
  }
  void stop_download(const std::string& m) override { note("stop:" + m); }
  void forget_model(const std::string& m) override { note("forget:" + m); }
  Status put_to_use(const std::string& m) override {
    note("use:" + m);
    if (use_result) {
      std::lock_guard<std::mutex> lock(mutex);
      selected = m;
    }
    return use_result;
  }
  std::string selected_model_id() override {
    std::lock_guard<std::mutex> lock(mutex);
    return selected;
  }
  std::optional<Record> load_record() override {
    std::lock_guard<std::mutex> lock(mutex);
    return record;
  }
  void save_record(const std::optional<Record>& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    record = r;
  }
  bool setup_ended() override { return ended; }
  void announce(const SetupModel& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    announced.push_back(s);
  }
  void announce_failed(const std::string& m, const std::string& e) override { note("failed:" + m + ":" + e); }
};

class SetupModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeHost>();
    fetcher_ = Fetcher::create(host_);
  }
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<Fetcher> fetcher_;
};

// What the set-up page is told, member for member in the order it was written by hand.
TEST(SetupModelPayload, WritesModelStateAndChoice) {
  EXPECT_EQ(models::to_json(SetupModel{}).dump(), R"({"model":null,"state":"none","chosen":false})");
  EXPECT_EQ(models::to_json(SetupModel{"pravik-demo-en", "downloading", true}).dump(),
            R"({"model":"pravik-demo-en","state":"downloading","chosen":true})");
}

TEST_F(SetupModelTest, RecordFileFormat) {
  EXPECT_EQ(models::record_text({"a/b.gguf", true}), R"({"model":"a/b.gguf","chosen":true})");
  const std::vector<std::pair<std::string, std::optional<Record>>> cases = {
      {R"({"model":"m"})", Record{"m", false}},
      {R"({"model":"m","chosen":true,"other":1})", Record{"m", true}},
      {R"({"model":"m","chosen":"yes"})", std::nullopt},
      {R"({"model":"m"} trailing)", std::nullopt},
      {R"({"chosen":true})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(models::parse_record(text), expected) << text;
}

TEST_F(SetupModelTest, WantingAModelThatIsNotHereStoresItAndDownloadsOnce) {
  host_->models["m"] = {false, false};
  std::promise<void> release;
  auto released = release.get_future().share();
  host_->fetch = [&](const std::string&) {
    released.wait();
    return Status{};
  };
  EXPECT_EQ(fetcher_->snapshot(), (SetupModel{std::nullopt, "none", false}));
  auto first = fetcher_->want("m", true);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(*first, (SetupModel{"m", "downloading", true}));
  auto again = fetcher_->want("m", false);  // a stored true stays true
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->chosen);
  release.set_value();
  fetcher_->wait_idle();
  EXPECT_EQ(host_->count("fetch:m"), 1);
  EXPECT_EQ(host_->record, (Record{"m", true}));
  EXPECT_EQ(fetcher_->want("zzz", true).message(), "Model not found: zzz");
}

TEST_F(SetupModelTest, AFinishedDownloadIsPutToUseAndForgottenAfterSetUp) {
  host_->models["m"] = {false, false};
  host_->ended = true;
  host_->fetch = [&](const std::string& m) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->models[m] = {true, false};
    return Status{};
  };
  ASSERT_TRUE(fetcher_->want("m", true));
  fetcher_->wait_idle();
  EXPECT_EQ(host_->count("use:m"), 1);
  EXPECT_FALSE(host_->record);
  EXPECT_EQ(host_->announced.back().state, "none");
}

TEST_F(SetupModelTest, AFailedDownloadIsAnnouncedAsAFailure) {
  host_->models["m"] = {false, false};
  host_->fetch = [](const std::string&) {
    return Status(make_error("server returned HTTP 500 Internal Server Error"));
  };
  ASSERT_TRUE(fetcher_->want("m", false));
  fetcher_->wait_idle();
  EXPECT_EQ(host_->count("failed:m:server returned HTTP 500 Internal Server Error"), 1);
  EXPECT_EQ(fetcher_->snapshot().state, "failed");
  // When the stored choice names another model by then, nothing is marked.
  host_->models["n"] = {false, false};
  host_->fetch = [&](const std::string&) {
    host_->save_record(Record{"other", false});
    return Status(make_error("boom"));
  };
  fetcher_->start_setup_download("n");
  fetcher_->wait_idle();
  EXPECT_EQ(host_->count("failed:n:boom"), 1);
  host_->save_record(Record{"n", false});
  EXPECT_EQ(fetcher_->snapshot().state, "none");
}

TEST_F(SetupModelTest, ChangingTheChoiceDropsTheEarlierModel) {
  host_->models["old"] = {true, false};
  host_->models["new"] = {true, false};
  host_->record = Record{"old", true};
  auto s = fetcher_->want("new", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (SetupModel{std::nullopt, "none", false}));
  EXPECT_EQ(host_->count("forget:old"), 1);
  EXPECT_EQ(host_->count("use:new"), 0);
  // Already the selected model: nothing is loaded again.
  host_->selected = "new";
  ASSERT_TRUE(fetcher_->want("new", true));
  EXPECT_EQ(host_->count("use:new"), 0);
  // A dropped model that is downloading for another reason is left alone.
  host_->record = Record{"busy", false};
  host_->models["busy"] = {false, true};
  ASSERT_TRUE(fetcher_->want("new", true));
  EXPECT_EQ(host_->count("forget:busy"), 0);
}

TEST_F(SetupModelTest, ResumeAtLaunch) {
  struct Case {
    std::optional<ModelStatus> status;
    std::string selected;
    bool ended;
    bool used, kept, fetched;
  };
  const std::vector<Case> cases = {
      {ModelStatus{true, false}, "", false, true, true, false},
      {ModelStatus{true, false}, "other", false, false, false, false},
      {ModelStatus{true, false}, "", true, true, false, false},
      {ModelStatus{false, false}, "", false, false, true, true},
      {std::nullopt, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    host_ = std::make_shared<FakeHost>();
    fetcher_ = Fetcher::create(host_);
    if (c.status) host_->models["m"] = *c.status;
    host_->selected = c.selected;
    host_->ended = c.ended;
    host_->record = Record{"m", true};
    fetcher_->resume();
    fetcher_->wait_idle();
    EXPECT_EQ(host_->count("use:m") > 0, c.used) << c.selected << c.ended;
    EXPECT_EQ(host_->record.has_value(), c.kept) << c.selected << c.ended;
    EXPECT_EQ(host_->count("fetch:m") > 0, c.fetched);
    EXPECT_FALSE(host_->announced.empty());
  }
  // No stored choice: nothing at all.
  host_ = std::make_shared<FakeHost>();
  fetcher_ = Fetcher::create(host_);
  fetcher_->resume();
  EXPECT_TRUE(host_->announced.empty());
}

class SetupHostTest : public ManagerFixture {};

TEST_F(SetupHostTest, ForgettingAHubModelRemovesItsPartFilesOnly) {
  make_manager();
  auto data = root_ / "data";
  fs::create_directories(data);
  auto host = models::make_app_host({manager_, data, {}, {}});
  const fs::path blobs = hf_home_ / "hub" / ("models--" + replace_slashes(kTestRepo)) / "blobs";
  write_file(blobs / "abc.sync.part", "part");
  write_file(blobs / "abc.lock", "");
  write_file(blobs / "complete-blob", "keep");
  write_file(models_ / "tiny-Q8_0.gguf.partial", "p");
  host->forget_model(default_id());
  EXPECT_FALSE(fs::exists(blobs / "abc.sync.part"));
  EXPECT_FALSE(fs::exists(blobs / "abc.lock"));
  EXPECT_FALSE(fs::exists(models_ / "tiny-Q8_0.gguf.partial"));
  EXPECT_TRUE(fs::exists(blobs / "complete-blob"));
  // The record is written whole and removed again.
  host->save_record(Record{"x", true});
  EXPECT_EQ(read_file(data / "setup-model"), R"({"model":"x","chosen":true})");
  EXPECT_EQ(host->load_record(), (Record{"x", true}));
  host->save_record(std::nullopt);
  EXPECT_FALSE(fs::exists(data / "setup-model"));
  write_file(data / "setup-state", " ended\n");
  EXPECT_TRUE(host->setup_ended());
  EXPECT_EQ(host->fetch_model("nope").message(), "Model not found: nope");
  EXPECT_EQ(models::make_app_host({})->fetch_model("x").message(), "The models are not ready");
}

}  // namespace
}  // namespace pravik::testing
