// The pravik program transcribing a WAV file with a MedASR test model placed in its models folder,
// as a user's own model file would be: the text is the library's own for the same audio, and a
// model file that does not fit is reported as a load failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "medasr_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace md_test;

const fs::path kSpeech = fs::path(PRAVIK_SOURCE_DIR) / "tests" / "fixtures" / "whisper" / "speech_en.wav";

struct Finished {
  int status = -1;
  std::string out;
};

// Runs the program in a clean environment whose HOME and XDG folders lie inside `home`.
Finished run_program(const fs::path& home, const std::string& args) {
  const std::string h = home.string();
  std::string cmd = "env -i HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h +
                    "/config' XDG_STATE_HOME='" + h + "/state' XDG_CACHE_HOME='" + h +
                    "/cache' PATH=/usr/bin:/bin ";
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) cmd += std::string(name) + "='" + v + "' ";
  cmd += "'" + std::string(PRAVIK_EXECUTABLE) + "' " + args + " 2>'" + h + "/err'";
  Finished r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

fs::path models_folder(const fs::path& home) {
  const fs::path models = home / "data" / "com.pravik.desktop" / "models";
  fs::create_directories(models);
  return models;
}

TEST(MedAsrProgram, TranscribeFileGivesTheLibrarysText) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> samples = read_f32(fixture("speech.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  const std::string text = transcribe_full_text(l.session);
  ASSERT_FALSE(text.empty());

  pravik::testing::TempDir home("medasr-program");
  fs::copy_file(fixture("micro-f32.gguf"), models_folder(home.path()) / "medasr-micro.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model medasr-micro");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("text: " + text + "\n"), std::string::npos) << r.out;
}

TEST(MedAsrProgram, AModelThatDoesNotFitIsAReportedLoadFailure) {
  pravik::testing::TempDir home("medasr-program");
  fs::copy_file(fixture("mut-mel-bins.gguf"), models_folder(home.path()) / "medasr-bad.gguf");
  const Finished r =
      run_program(home.path(), "--transcribe-file '" + kSpeech.string() + "' --model medasr-bad");
  EXPECT_EQ(r.status, 1);
  std::ifstream err(home.path() / "err");
  const std::string e((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(e.find("load_model('medasr-bad') failed"), std::string::npos) << e;
}

}  // namespace
