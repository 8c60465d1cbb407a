// What the cloud keeps between dictations and shows Settings: the engine file, the key cache filled
// at start-up, the download progress and the borrowed-minutes marker, the published problem, and
// the cloud state record.
#include <gtest/gtest.h>

#include <fstream>

#include "app/cloud/commands.h"
#include "base/text_file.h"
#include "cloud_fixture.h"

namespace pravik::cloud::testing {
namespace {

class CloudState : public CloudTest {};

TEST_F(CloudState, AFreshInstallShowsThisMachineAndNothingElse) {
  EXPECT_EQ(
      cloud_state().dump(),
      R"({"engine":"mac","available":true,"keyEnding":null,"problem":null,"fallbackModel":null,"keyterms":[],)"
      R"("languageNotInCloud":false,"minutes":{"minutesLeft":null,"problem":null},"meanwhile":"nothing",)"
      R"("meanwhileOnMac":"nothing"})");
  set_settings([](settings::AppSettings& s) {
    s.selected_language = "xx";
    s.custom_words = {" Pravik ", "  "};
  });
  auto state = cloud_state();
  EXPECT_TRUE(state["languageNotInCloud"]);
  EXPECT_EQ(state["keyterms"], nlohmann::ordered_json::array({"Pravik"}));
}

TEST_F(CloudState, TheEngineChoiceIsKeptInItsFileAndCheckedFirst) {
  EXPECT_EQ(choose_engine(SpeechEngine::deepgram).message(), "noKey");
  CloudEnv e = env();
  e.identity_secrets.reset();
  install(e);
  EXPECT_EQ(choose_engine(SpeechEngine::minutes).message(), "noMachine");
  EXPECT_EQ(events_named("cloud-changed"), 0);
  install(env());
  set_cached_key("k-1234");
  ASSERT_TRUE(choose_engine(SpeechEngine::deepgram));
  EXPECT_EQ(*read_text_file(dir_.path() / "brindlewave-dictation.json"), R"({"engine":"deepgram"})");
  EXPECT_EQ(events_named("cloud-changed"), 1);
  reset_engine_cache_for_tests();
  EXPECT_EQ(stored_engine(), SpeechEngine::deepgram);
  std::ofstream(dir_.path() / "brindlewave-dictation.json") << "damaged";
  EXPECT_EQ(stored_engine(), SpeechEngine::deepgram) << "the cache is read once";
  reset_engine_cache_for_tests();
  EXPECT_EQ(stored_engine(), SpeechEngine::mac);
}

TEST_F(CloudState, TheStartUpThreadFillsTheKeyCacheAndTellsTheWindow) {
  warm_cloud_state();
  EXPECT_FALSE(has_deepgram_key());
  // Start-up only reads: a write could make the keyring ask the user before they asked for anything.
  EXPECT_EQ(identity_->read(kIdentityAccount).state, secrets::ReadState::absent);
  EXPECT_FALSE(logged("won't give its hardware id"));
  EXPECT_TRUE(maker_identity().has_value()) << "the first request makes the identity";
  EXPECT_EQ(identity_->read(kIdentityAccount).state, secrets::ReadState::found);
  EXPECT_EQ(events_named("cloud-changed"), 1);
  EXPECT_FALSE(logged("Could not read the Deepgram key"));
  ASSERT_TRUE(secrets_->write("api-key", std::string("\xff\xfe", 2)));
  warm_cloud_state();
  EXPECT_TRUE(logged("Could not read the Deepgram key: the keyring item is not text"));
  EXPECT_FALSE(has_deepgram_key());
  ASSERT_TRUE(secrets_->write("api-key", "stored-key-ü9z8"));
  warm_cloud_state();
  EXPECT_EQ(cached_key(), "stored-key-ü9z8");
  EXPECT_EQ(key_ending("stored-key-ü9z8"), "ü9z8") << "characters, not bytes";
  EXPECT_EQ(key_ending("ab"), "ab");
  EXPECT_EQ(cloud_state()["keyEnding"], "ü9z8");
}

TEST_F(CloudState, DownloadProgressIsKeptPerModelAndAnnouncedOnce) {
  {
    std::lock_guard l(m_);
    models_ = {ModelFacts{"setup", "Set-up model", false, false}, ModelFacts{"other", "Other", false, true}};
  }
  auto now = meanwhile_now();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->first, "Other");
  EXPECT_EQ(now->second, 0) << "no progress yet";
  on_download_progress(R"({"model_id":"other","percentage":42.9})");
  on_download_progress(R"({"model_id":"other","percentage":57.0})");
  EXPECT_EQ(meanwhile_now()->second, 57);
  EXPECT_EQ(events_named("cloud-changed"), 1);
  on_download_progress(R"({"model_id":"other","percentage":150})");
  EXPECT_EQ(meanwhile_now()->second, 100);
  on_download_progress(R"({"model_id":"other","percentage":-5})");
  EXPECT_EQ(meanwhile_now()->second, 0);
  on_download_progress("not json");
  EXPECT_EQ(cloud_state()["meanwhileOnMac"], "waiting");
  on_download_end(R"({"model_id":"other"})");
  on_download_end("[1,2]");
  EXPECT_EQ(events_named("cloud-changed"), 3);
  EXPECT_EQ(meanwhile_now()->second, 0);

  CloudEnv e = env();
  e.setup_model_downloading = [] { return std::optional<std::string>("setup"); };
  install(e);
  EXPECT_EQ(meanwhile_now()->first, "Set-up model") << "set-up's model comes first";
}

TEST_F(CloudState, TheBorrowedMinutesMarkerGivesOneNoticeOnceTheModelIsHere) {
  with_mac_model();
  std::ofstream(dir_.path() / "borrowed-minutes") << "";
  check_borrowed_marker();
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::inCloud));
  EXPECT_FALSE(take_pending_notice()) << "not for a practice dictation";
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::none));
  EXPECT_EQ(take_pending_notice(), "nowOnThisMac");
  clear_minutes_borrowed();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "borrowed-minutes"));
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::none));
  EXPECT_FALSE(take_pending_notice());

  std::ofstream(dir_.path() / "borrowed-minutes") << "";
  check_borrowed_marker();
  set_cached_key("k");
  ASSERT_TRUE(choose_engine(SpeechEngine::deepgram));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "borrowed-minutes")) << "choosing the cloud removes it";
}

TEST_F(CloudState, APublishedProblemIsAnnouncedOnlyWhenItChanges) {
  publish_cloud_problem(std::nullopt);
  EXPECT_EQ(events_named("cloud-changed"), 0);
  publish_cloud_problem(ProblemKind::no_answer("timed out"));
  publish_cloud_problem(ProblemKind::no_answer("timed out"));
  EXPECT_EQ(events_named("cloud-changed"), 1);
  publish_cloud_problem(ProblemKind::no_answer("could not connect"));
  EXPECT_EQ(events_named("cloud-changed"), 2);
  publish_cloud_problem(ProblemKind::of(ProblemKindTag::wrongKey));
  EXPECT_EQ(cloud_state()["problem"], "wrongKey");
}

}  // namespace
}  // namespace pravik::cloud::testing
