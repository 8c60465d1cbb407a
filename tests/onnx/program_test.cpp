// The pravik program transcribing a WAV file with each ONNX family's test model, placed in the
// models folder under the name its catalogue entry gives, as a user's download would be; and a
// damaged folder reported as that family's load failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/clean_home_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(PRAVIK_BINARY_DIR) / "onnx_models";

using pravik::testing::Finished;

Finished run_program(const fs::path& home, const std::string& args) {
  return pravik::testing::run_in_clean_home(PRAVIK_EXECUTABLE, home, args);
}

// The test models answer their fixed text whatever they hear, and the test clip is no speech: with
// voice activity detection on, the program would rightly transcribe nothing of it.
void hear_the_whole_clip(const fs::path& models) {
  std::ofstream(models.parent_path() / "settings_store.json") << R"({"settings":{"vad_enabled":false}})";
}

struct Entry {
  const char* id;
  const char* folder_name;  // the catalogue's folder name in the models folder
  const char* test_model;
  const char* text;
};

const Entry kEntries[] = {
    {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8", "parakeet", "hello world. how are you?"},
    {"moonshine-base", "moonshine-base", "moonshine", "Hello, caf\xC3\xA9"},
    {"moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en", "moonshine_streaming", "streaming works"},
    {"sense-voice-int8", "sense-voice-int8", "sense_voice", "good morning it's late"},
    {"gigaam-v3-e2e-ctc", "giga-am-v3-int8", "gigaam", "hello world it's"},
    {"canary-180m-flash", "canary-180m-flash", "canary", "the quick fox<"},
    {"cohere-int8", "cohere-int8", "cohere", "h\xC3\xA9llo there"},
};

}  // namespace

TEST(OnnxProgram, TranscribeFileGivesEachFamilysText) {
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.id);
    pravik::testing::TempDir home("onnx-program");
    const fs::path models = pravik::testing::home_models_folder(home.path());
    fs::copy(kModels / e.test_model, models / e.folder_name, fs::copy_options::recursive);
    hear_the_whole_clip(models);
    Finished r = run_program(home.path(),
                             "--transcribe-file '" + (kModels / "speech.wav").string() + "' --model " + e.id);
    EXPECT_EQ(r.status, 0) << pravik::testing::home_err(home.path());
    EXPECT_NE(r.out.find(std::string("text: ") + e.text + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("backend=onnx"), std::string::npos) << r.out;
  }
}

TEST(OnnxProgram, DamagedFolderIsReportedAsTheFamilysLoadFailure) {
  pravik::testing::TempDir home("onnx-program");
  const fs::path models = pravik::testing::home_models_folder(home.path());
  fs::copy(kModels / "gigaam", models / "giga-am-v3-int8", fs::copy_options::recursive);
  fs::remove(models / "giga-am-v3-int8" / "vocab.txt");
  Finished r = run_program(
      home.path(), "--transcribe-file '" + (kModels / "speech.wav").string() + "' --model gigaam-v3-e2e-ctc");
  EXPECT_NE(r.status, 0);
  const std::string err = pravik::testing::home_err(home.path());
  EXPECT_NE(err.find("Failed to load gigaam model gigaam-v3-e2e-ctc: model not found: "), std::string::npos)
      << err;
}
