// The pravik program transcribing a WAV file with a MedASR test model placed in its models folder,
// as a user's own model file would be: the text is the library's own for the same audio, and a
// model file that does not fit is reported as a load failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "medasr_test_util.h"
#include "support/clean_home_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace md_test;

const fs::path kSpeech = fs::path(PRAVIK_SOURCE_DIR) / "tests" / "fixtures" / "whisper" / "speech_en.wav";

using pravik::testing::Finished;

Finished run_program(const fs::path& home, const std::string& args) {
  return pravik::testing::run_in_clean_home(PRAVIK_EXECUTABLE, home, args);
}

TEST(MedAsrProgram, TranscribeFileGivesTheLibrarysText) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> samples = read_f32(fixture("speech.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  const std::string text = transcribe_full_text(l.session);
  ASSERT_FALSE(text.empty());

  pravik::testing::TempDir home("medasr-program");
  fs::copy_file(fixture("micro-f32.gguf"),
                pravik::testing::home_models_folder(home.path()) / "medasr-micro.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model medasr-micro");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("text: " + text + "\n"), std::string::npos) << r.out;
}

TEST(MedAsrProgram, AModelThatDoesNotFitIsAReportedLoadFailure) {
  pravik::testing::TempDir home("medasr-program");
  fs::copy_file(fixture("mut-mel-bins.gguf"),
                pravik::testing::home_models_folder(home.path()) / "medasr-bad.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model medasr-bad");
  EXPECT_EQ(r.status, 1);
  const std::string e = pravik::testing::home_err(home.path());
  EXPECT_NE(e.find("load_model('medasr-bad') failed"), std::string::npos) << e;
}

}  // namespace
