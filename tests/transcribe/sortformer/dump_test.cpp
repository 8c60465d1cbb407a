// A sortformer run with tensor dumps on: the debug pass over the whole clip without chunks, which
// must give the reference's one-pass probabilities; one set of cache-compression dumps per
// compression; and the run's output probabilities, which the dumps must not change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "sortformer.h"
#include "transcribe.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/sortformer_fixtures/" + name;
}

// The .f32 file whose name holds `name`, or an empty path.
std::filesystem::path dumped(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.find(name) != std::string::npos && e.path().extension() == ".f32") return e.path();
  }
  return {};
}

TEST(SortformerDump, DebugPassAndCompressionDumps) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sortformer-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  setenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "", 1);  // present even when empty
  setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
  transcribe_test::LoadedAs<transcribe::sortformer::SortformerModel,
                            transcribe::sortformer::SortformerSession>
      l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> clip = transcribe_test::read_f32(fixture("clip.f32"));
  ASSERT_EQ(transcribe_run(l.session, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);

  for (const char* name :
       {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out"})
    EXPECT_FALSE(dumped(dir, name).empty()) << name;
  const std::vector<float> offline = transcribe_test::read_f32(dumped(dir, "diar.preds_offline").string());
  const std::vector<float> want = transcribe_test::read_f32(fixture("offline.probs.f32"));
  ASSERT_EQ(offline.size(), want.size());
  EXPECT_LT(transcribe_test::compare(offline.data(), want.data(), want.size()).max_rel, 1e-3);

  const int32_t n = l.s().state.compressions;
  ASSERT_GT(n, 0);
  for (int32_t i = 0; i < n; ++i) {
    char name[64];
    for (const char* part : {"input_preds", "frame_idx", "is_disabled", "spkcache_preds"}) {
      std::snprintf(name, sizeof name, "compress.%03d.%s", i, part);
      EXPECT_FALSE(dumped(dir, name).empty()) << name;
    }
  }
  const std::vector<float> probs = transcribe_test::read_f32(dumped(dir, "diar.probs").string());
  EXPECT_EQ(probs, l.s().state.out_probs);
  const std::vector<float> chunked = transcribe_test::read_f32(fixture("default.probs.f32"));
  ASSERT_EQ(probs.size(), chunked.size());
  EXPECT_LT(transcribe_test::compare(probs.data(), chunked.data(), chunked.size()).max_rel, 1e-3);
  std::filesystem::remove_all(dir);
}

}  // namespace
