// Retrying an entry: the shipped demo model transcribes the shipped sample from the entry's WAV file
// and the entry's texts are replaced in place; every failure leaves the entry as it was.
#include "app/history/retry.h"

#include <gtest/gtest.h>

#include "app/history/history_support.h"
#include "app/transcription/transcription_manager.h"
#include "support/demo_engine.h"

namespace pravik::testing {
namespace {

const fs::path kResources = fs::path(PRAVIK_SOURCE_DIR) / "resources";
constexpr const char* kSampleText = "best country every cut take town";

class RetryTest : public HistoryTest {
 protected:
  // An entry whose WAV file is the shipped sample.
  history::HistoryEntry sample_entry(bool tidy) {
    const std::string name = "vakro-" + std::to_string(now_.load()) + ".wav";
    fs::copy_file(kResources / "samples" / "sample-en.wav", wav(name));
    auto e = history_->save_history_entry(name, "something else", tidy, "Tidied before.", "Old prompt");
    EXPECT_TRUE(e.ok()) << e.message();
    now_ += 1;
    return *e;
  }

  static history::RetryHooks fake(Result<std::string> answer) {
    history::RetryHooks hooks;
    hooks.transcribe_samples = [answer](std::vector<float>) { return answer; };
    return hooks;
  }
};

TEST_F(RetryTest, TheDemoModelTranscribesTheStoredAudioAgain) {
  auto demo = pravik::testing::make_demo_engine(dir_.path() / "models", kResources);
  ASSERT_TRUE(demo.ok()) << demo.message();
  auto tm = demo->engine;

  history::HistoryEntry e = sample_entry(false);
  announced_.payloads.clear();
  Status retried = history::retry_history_entry_transcription(*history_, e.id, history::retry_hooks(*tm));
  ASSERT_TRUE(retried.ok()) << retried.message();
  auto after = history_->get_history_entry(e.id);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->transcription_text, kSampleText);
  EXPECT_FALSE((*after)->post_processed_text.has_value()) << "no tidy was asked for";
  EXPECT_EQ((*after)->title, e.title);
  EXPECT_EQ((*after)->timestamp, e.timestamp);
  EXPECT_EQ((*after)->file_name, e.file_name);
  ASSERT_EQ(announced_.actions(), std::vector<std::string>{"updated"});
  EXPECT_EQ(announced_.payloads[0]["entry"]["transcription_text"], kSampleText);
}

TEST_F(RetryTest, TheTidyRunsAgainOnlyWhenTheDictationAskedForIt) {
  for (bool tidy : {true, false}) {
    SCOPED_TRACE(tidy);
    history::HistoryEntry e = sample_entry(tidy);
    auto hooks = fake(std::string("fresh words"));
    hooks.post_process = [](const std::string& text, bool asked) {
      history::PostProcessed p{text, std::nullopt, std::nullopt};
      if (asked) {
        p.post_processed_text = "Fresh words.";
        p.post_process_prompt = "Tidy";
      }
      return p;
    };
    ASSERT_TRUE(history::retry_history_entry_transcription(*history_, e.id, hooks).ok());
    auto after = *history_->get_history_entry(e.id);
    EXPECT_EQ(after->transcription_text, "fresh words");
    EXPECT_EQ(after->post_processed_text, tidy ? std::optional<std::string>("Fresh words.") : std::nullopt);
    EXPECT_EQ(after->post_process_prompt, tidy ? std::optional<std::string>("Tidy") : std::nullopt);
  }
}

// Failures: (what is wrong) -> the answer's start, and the entry unchanged.
TEST_F(RetryTest, FailuresAnswerASentenceAndChangeNothing) {
  history::HistoryEntry e = sample_entry(false);
  struct Case {
    const char* what;
    std::function<std::int64_t()> prepare;
    history::RetryHooks hooks;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no such entry", [] { return std::int64_t(999); }, fake(std::string("x")),
       "History entry 999 not found"},
      {"the engine hears nothing", [&] { return e.id; }, fake(std::string()), "Recording contains no speech"},
      {"the engine fails", [&] { return e.id; }, fake(make_error("Model is not loaded for transcription.")),
       "Model is not loaded for transcription."},
      {"the WAV has no samples",
       [&] {
         const std::string name = "vakro-1.wav";
         EXPECT_TRUE(audio::save_wav(wav(name), {}).ok());
         auto empty = history_->save_history_entry(name, "kept", false);
         return empty->id;
       },
       fake(std::string("x")), "Recording has no audio samples"},
      {"the WAV is gone",
       [&] {
         auto gone = history_->save_history_entry("vakro-2.wav", "kept", false);
         return gone->id;
       },
       fake(std::string("x")), "Failed to load audio: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t id = c.prepare();
    auto before = history_->get_history_entry(id);
    announced_.payloads.clear();
    Status s = history::retry_history_entry_transcription(*history_, id, c.hooks);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(*history_->get_history_entry(id), *before);
    EXPECT_TRUE(announced_.payloads.empty());
  }
}

TEST_F(RetryTest, AnEngineThatThrowsIsAnAnswerNotACrash) {
  history::HistoryEntry e = sample_entry(false);
  history::RetryHooks hooks;
  hooks.transcribe_samples = [](std::vector<float>) -> Result<std::string> {
    throw std::runtime_error("boom");
  };
  Status s = history::retry_history_entry_transcription(*history_, e.id, hooks);
  EXPECT_EQ(s.message(), "Transcription task panicked: boom");
}

}  // namespace
}  // namespace pravik::testing
