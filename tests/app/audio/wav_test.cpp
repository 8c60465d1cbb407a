// Dictation WAV files: exact bytes, verification, private permissions, never overwriting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/audio/wav_writer.h"
#include "audio_test_support.h"

namespace pravik::audio {
namespace {

std::vector<uint8_t> bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24;
}
int16_t le16(const std::vector<uint8_t>& b, size_t o) {
  return static_cast<int16_t>(b[o] | b[o + 1] << 8);
}

TEST(WavWriter, ConvertsSamplesAndWritesTheCanonicalHeader) {
  testing::TempDir dir;
  const std::vector<float> samples = {0.0f, 0.5f, 1.0f, -1.0f, 1.5f, -1.5f, NAN};
  const std::vector<int16_t> expected = {0, 16383, 32767, -32767, 32767, -32768, 0};
  auto p = dir.path() / "a.wav";
  ASSERT_TRUE(save_wav(p, samples));
  auto b = bytes(p);
  ASSERT_EQ(b.size(), 44 + 2 * samples.size());
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 36 + 2 * samples.size());
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1);
  EXPECT_EQ(le16(b, 22), 1);
  EXPECT_EQ(le32(b, 24), 16000u);
  EXPECT_EQ(le32(b, 28), 32000u);
  EXPECT_EQ(le16(b, 32), 2);
  EXPECT_EQ(le16(b, 34), 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 2 * samples.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(le16(b, 44 + 2 * i), expected[i]) << i;

  EXPECT_TRUE(verify_wav(p, samples.size()));
  auto wrong = verify_wav(p, samples.size() + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.message(), "WAV sample count mismatch: expected 8, got 7");
}

TEST(WavWriter, FilesArePrivateAndNeverOverwritten) {
  testing::TempDir dir;
  auto rec = dir.path() / "recordings";
  ASSERT_TRUE(ensure_recordings_dir(rec));
  struct stat st {};
  ASSERT_EQ(stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto p = rec / "vakro-100.wav";
  ASSERT_TRUE(save_wav(p, std::vector<float>(10, 0.1f)));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = save_wav(p, std::vector<float>(20, 0.2f));
  EXPECT_FALSE(again);
  EXPECT_TRUE(verify_wav(p, 10));  // the first file is intact

  // Two dictations in the same second both keep their audio.
  auto a = save_recording_wav(rec, 200, std::vector<float>(5, 0.1f));
  auto b = save_recording_wav(rec, 200, std::vector<float>(6, 0.1f));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->filename(), "vakro-200.wav");
  EXPECT_EQ(b->filename(), "vakro-200-2.wav");
  EXPECT_TRUE(verify_wav(*a, 5));
  EXPECT_TRUE(verify_wav(*b, 6));
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(rec)) files += e.path().filename().string()[0] != '.';
  size_t all = std::distance(std::filesystem::directory_iterator(rec), std::filesystem::directory_iterator());
  EXPECT_EQ(files, all);
}

TEST(WavWriter, ConcurrentWritersInOneSecondNeverCollide) {
  testing::TempDir dir;
  std::vector<std::thread> threads;
  std::vector<Result<std::filesystem::path>> results(8, make_error("not run"));
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back(
        [&, i] { results[i] = save_recording_wav(dir.path(), 300, std::vector<float>(100 + i, 0.1f)); });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].message();
    EXPECT_TRUE(verify_wav(*results[i], 100 + i));
    names.insert(results[i]->filename());
  }
  EXPECT_EQ(names.size(), results.size());
}

TEST(WavWriter, MissingFolderAndBadFilesAreErrors) {
  testing::TempDir dir;
  EXPECT_FALSE(save_wav(dir.path() / "no/such/folder/x.wav", {0.1f}));
  std::ofstream(dir.path() / "junk.wav") << "not a wav";
  EXPECT_FALSE(verify_wav(dir.path() / "junk.wav", 0));
  EXPECT_FALSE(verify_wav(dir.path() / "absent.wav", 0));
}

}  // namespace
}  // namespace pravik::audio
