// The pravik program transcribing a WAV file with each ONNX family's test model, placed in the
// models folder under the name its catalogue entry gives, as a user's download would be; and a
// damaged folder reported as that family's load failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(PRAVIK_BINARY_DIR) / "onnx_models";

struct Finished {
  int status = -1;
  std::string out;
};

// Runs the program in a clean environment whose HOME and XDG folders lie inside `home`.
Finished run_program(const fs::path& home, const std::string& args) {
  const std::string env = "env -i HOME='" + home.string() + "' XDG_DATA_HOME='" + home.string() +
                          "/data' XDG_CONFIG_HOME='" + home.string() + "/config' XDG_STATE_HOME='" +
                          home.string() + "/state' XDG_CACHE_HOME='" + home.string() +
                          "/cache' PATH=/usr/bin:/bin ";
  // The sanitizers' settings (their leak suppressions above all) go with the program.
  std::string sanitizers;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) sanitizers += std::string(name) + "='" + v + "' ";
  const std::string cmd = env + sanitizers + "'" + std::string(PRAVIK_EXECUTABLE) + "' " + args + " 2>'" +
                          home.string() + "/err'";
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

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    const fs::path models = home.path() / "data" / "com.pravik.desktop" / "models";
    fs::create_directories(models);
    fs::copy(kModels / e.test_model, models / e.folder_name, fs::copy_options::recursive);
    Finished r = run_program(home.path(),
                             "--transcribe-file '" + (kModels / "speech.wav").string() + "' --model " + e.id);
    EXPECT_EQ(r.status, 0) << read_all(home.path() / "err");
    EXPECT_NE(r.out.find(std::string("text: ") + e.text + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("backend=onnx"), std::string::npos) << r.out;
  }
}

TEST(OnnxProgram, DamagedFolderIsReportedAsTheFamilysLoadFailure) {
  pravik::testing::TempDir home("onnx-program");
  const fs::path models = home.path() / "data" / "com.pravik.desktop" / "models";
  fs::create_directories(models);
  fs::copy(kModels / "gigaam", models / "giga-am-v3-int8", fs::copy_options::recursive);
  fs::remove(models / "giga-am-v3-int8" / "vocab.txt");
  Finished r = run_program(
      home.path(), "--transcribe-file '" + (kModels / "speech.wav").string() + "' --model gigaam-v3-e2e-ctc");
  EXPECT_NE(r.status, 0);
  const std::string err = read_all(home.path() / "err");
  EXPECT_NE(err.find("Failed to load gigaam model gigaam-v3-e2e-ctc: model not found: "), std::string::npos)
      << err;
}
