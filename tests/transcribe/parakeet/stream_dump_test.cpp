// A cache-aware stream with tensor dumps on: the layers carry their attention input instead of
// their keys and values (the form the dumps can show), and the stream still decodes what the
// reference decodes. Its own program, because the dump switch is read once per process.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dump.h"
#include "parakeet.h"
#include "transcribe.h"

namespace p = transcribe::parakeet;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/parakeet_fixtures/" + name;
}

std::vector<float> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

std::vector<int32_t> read_ids(const std::string& path) {
  std::ifstream f(path);
  std::vector<int32_t> out;
  int32_t id = 0, frame = 0, duration = 0;
  while (f >> id >> frame >> duration) out.push_back(id);
  return out;
}

bool all_zero(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

TEST(ParakeetCacheAwareDumps, ChannelCachesDecodeLikeTheReference) {
  const fs::path dir = fs::temp_directory_path() / ("parakeet-dumps-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(fixture("parakeet-rnnt-cache.gguf").c_str(), &lp, &model),
            TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
  auto& s = static_cast<p::ParakeetSession&>(*session);
  std::vector<float> audio =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  audio.resize(48000);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(transcribe::dump_enabled());
  for (size_t pos = 0; pos < audio.size(); pos += 1600)
    ASSERT_EQ(transcribe_stream_feed(session, audio.data() + pos,
                                     static_cast<int>(std::min<size_t>(1600, audio.size() - pos)), nullptr),
              TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(session, nullptr), TRANSCRIBE_OK);
  std::vector<int32_t> got;
  for (const auto& t : s.decoded) got.push_back(t.id);
  EXPECT_EQ(got, read_ids(fixture("cache.r1.tokens.txt")));
  ASSERT_FALSE(s.cache_k.empty());
  EXPECT_TRUE(all_zero(s.cache_k[0]));
  EXPECT_TRUE(all_zero(s.cache_v[0]));
  EXPECT_FALSE(all_zero(s.cache_channel[0]));
  transcribe_session_free(session);
  transcribe_model_free(model);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
