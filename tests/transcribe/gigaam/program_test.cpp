// The pravik program transcribing a WAV file with a GigaAM test model placed in its models folder,
// as a user's own model file would be: the text is the library's own for the same audio, and a
// model file that does not fit is reported as a load failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gigaam_test_util.h"
#include "support/clean_home_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace gg_test;

const fs::path kSpeech = fs::path(PRAVIK_SOURCE_DIR) / "tests" / "fixtures" / "whisper" / "speech_en.wav";

using pravik::testing::Finished;

Finished run_program(const fs::path& home, const std::string& args) {
  return pravik::testing::run_in_clean_home(PRAVIK_EXECUTABLE, home, args);
}

TEST(GigaAMProgram, TranscribeFileGivesTheLibrarysText) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-rnnt-f32.gguf"), l), 0);
  const std::vector<float> samples = read_f32(fixture("speech.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  const std::string text = transcribe_full_text(l.session);
  ASSERT_FALSE(text.empty());

  pravik::testing::TempDir home("gigaam-program");
  fs::copy_file(fixture("micro-rnnt-f32.gguf"),
                pravik::testing::home_models_folder(home.path()) / "gigaam-micro.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model gigaam-micro");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("text: " + text + "\n"), std::string::npos) << r.out;
}

TEST(GigaAMProgram, AModelThatDoesNotFitIsAReportedLoadFailure) {
  pravik::testing::TempDir home("gigaam-program");
  fs::copy_file(fixture("mut-feat-in.gguf"),
                pravik::testing::home_models_folder(home.path()) / "gigaam-bad.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model gigaam-bad");
  EXPECT_EQ(r.status, 1);
  const std::string e = pravik::testing::home_err(home.path());
  EXPECT_NE(e.find("load_model('gigaam-bad') failed"), std::string::npos) << e;
}

}  // namespace
