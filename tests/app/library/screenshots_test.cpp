// The screenshots library over a real history and clipboard store: dictation and clipboard
// screenshots listed once each, the guard of the screenshot commands, and saving to the desktop.
#include "app/library/screenshots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/audio/wav_writer.h"
#include "app/capture/png.h"
#include "app/clipboard/store.h"
#include "app/library/files.h"
#include "library_fixtures.h"

namespace pravik::library {
namespace {

using fixtures::write;

// A real PNG; with `screenshot` its second and third chunks are pHYs and sRGB, as the desktop's
// screenshot tools write them.
std::string png(int w, int h, std::uint8_t shade, bool screenshot) {
  capture::Rgba img;
  img.width = w;
  img.height = h;
  img.pixels.assign(std::size_t(w) * h * 4, shade);
  auto bytes = capture::encode_png(img);
  EXPECT_TRUE(bytes.ok());
  std::string b = *bytes;
  if (screenshot) {
    auto with = capture::png_pixel_scale(b, 1.0);  // adds pHYs right after IHDR
    EXPECT_TRUE(with.ok());
    b = *with;
    // sRGB after pHYs: 4-byte length 1, type, intent 0, a check value (not checked by the reader).
    const std::size_t after_phys = 8 + 25 + 21;
    b.insert(after_phys, std::string("\0\0\0\1sRGB\0\xae\xce\x1c\xe9", 13));
  }
  return b;
}

class ScreenshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_.path() / "data";
    history::HistoryOptions o;
    o.data_dir = data_;
    o.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
    // Every dictation stays: the retention rule is not what these tests look at.
    o.load_settings = [] {
      settings::AppSettings s;
      s.recording_retention_period = settings::RecordingRetentionPeriod::never;
      return s;
    };
    auto m = history::HistoryManager::create(o);
    ASSERT_TRUE(m.ok()) << m.message();
    history_ = *m;
    ASSERT_TRUE(clipboard::ClipStore(data_).prepare().ok());
  }
  std::int64_t dictation(const std::string& name, const std::string& text) {
    EXPECT_TRUE(
        audio::save_wav(history_->recordings_dir() / (name + ".wav"), std::vector<float>(16, 0.f)).ok());
    auto e = history_->save_history_entry(name + ".wav", text, false);
    EXPECT_TRUE(e.ok());
    return e->id;
  }
  std::int64_t image_clip(const fs::path& picture, const std::string& text, bool pinned = false) {
    clipboard::ClipStore store(data_);
    clipboard::NewClip c;
    c.kind = clipboard::ClipKind::image;
    c.text = text;
    c.source_name = "Firefox";
    c.image_path = picture.string();
    c.copied_at = 5000 + n_++;
    c.content_key = picture.string();
    auto added = store.add(c);
    EXPECT_TRUE(added.ok()) << added.message();
    if (pinned) {
      EXPECT_TRUE(store.set_pinned(added->clip.id, true).ok());
    }
    return added->clip.id;
  }
  void set_time(const fs::path& p, std::time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  Result<std::vector<Screenshot>> list(std::uint64_t* pages = nullptr) {
    return list_screenshots(data_, [this, pages](std::optional<std::int64_t> cursor, std::uint64_t limit) {
      if (pages) ++*pages;
      EXPECT_LE(limit, kHistoryPage);
      return history_->list_history_page(cursor, limit);
    });
  }

  pravik::testing::TempDir root_{"library-shots"};
  fs::path data_;
  std::shared_ptr<history::HistoryManager> history_;
  int n_ = 0;
};

TEST_F(ScreenshotsTest, EmptyWhenThereIsNothing) {
  auto l = list();
  ASSERT_TRUE(l.ok()) << l.message();
  EXPECT_TRUE(l->empty());
}

TEST_F(ScreenshotsTest, DictationAndClipboardScreenshotsListedOnce) {
  const auto id = dictation("vakro-1", "Look here [Screenshot 1] and there [Screenshot 2].");
  const auto story = data_ / "stories" / "vakro-1";
  const std::string shared = png(40, 30, 10, true);
  write(story / "01.png", shared);
  write(story / "01.thumb.png", png(4, 3, 10, false));
  write(story / "02.png", png(50, 20, 20, false));  // not a screenshot by its chunks: listed all the same
  write(data_ / "stories" / "_session-9" / "01.png", png(8, 8, 1, true));
  write(data_ / "stories" / "vakro-deleted" / "01.png", png(8, 8, 2, true));
  set_time(story / "01.png", 2000000000);
  set_time(story / "02.png", 1999999000);

  // The same picture copied: merged into the dictation's record, which keeps the earlier time.
  write(data_ / "clips" / "same.png", shared);
  set_time(data_ / "clips" / "same.png", 1900000000);
  const auto merged_clip = image_clip(data_ / "clips" / "same.png", "words in it", true);
  // A second identical clip stays on its own; a photo without the layout is not a screenshot.
  write(data_ / "clips" / "same-again.png", shared);
  set_time(data_ / "clips" / "same-again.png", 1800000000);
  image_clip(data_ / "clips" / "same-again.png", "again");
  write(data_ / "clips" / "photo.png", png(40, 30, 99, false));
  image_clip(data_ / "clips" / "photo.png", "");

  auto l = list();
  ASSERT_TRUE(l.ok()) << l.message();
  ASSERT_EQ(l->size(), 3u);
  const Screenshot& first = (*l)[0];
  EXPECT_EQ(first.path, (story / "02.png").string());
  EXPECT_EQ(first.width, 50u);
  EXPECT_FALSE(first.clip_id);
  ASSERT_TRUE(first.dictation);
  EXPECT_EQ(first.dictation->n, 2u);
  EXPECT_EQ(first.dictation->entry_id, id);
  EXPECT_EQ(first.thumb, (story / "02.png").string());
  const Screenshot& merged = (*l)[1];
  EXPECT_EQ(merged.path, (story / "01.png").string());
  EXPECT_EQ(merged.thumb, (story / "01.thumb.png").string());
  EXPECT_EQ(merged.captured_at_ms, 1900000000000);
  EXPECT_EQ(merged.clip_id, merged_clip);
  EXPECT_EQ(merged.clip_path, (data_ / "clips" / "same.png").string());
  EXPECT_TRUE(merged.pinned);
  EXPECT_EQ(merged.text, "words in it");
  EXPECT_EQ(merged.source_name, "Firefox");
  const Screenshot& alone = (*l)[2];
  EXPECT_EQ(alone.path, (data_ / "clips" / "same-again.png").string());
  EXPECT_FALSE(alone.dictation);
  const auto j = screenshots_json(*l);
  EXPECT_TRUE(j[2]["dictation"].is_null());
  EXPECT_TRUE(j[2]["clipPath"].is_null());
}

TEST_F(ScreenshotsTest, HistoryIsReadInBoundedPagesOnlyAsFarAsNeeded) {
  for (int i = 0; i < 250; ++i) dictation("vakro-" + std::to_string(1000 + i), "t");
  // Only the newest dictation has a story: one page is enough.
  write(data_ / "stories" / "vakro-1249" / "01.png", png(8, 8, 3, false));
  std::uint64_t pages = 0;
  auto l = list(&pages);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 1u);
  EXPECT_EQ(pages, 1u);
  // The oldest one's story makes it read every page.
  write(data_ / "stories" / "vakro-1000" / "01.png", png(8, 8, 4, false));
  pages = 0;
  l = list(&pages);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 2u);
  EXPECT_EQ(pages, 3u);
}

TEST_F(ScreenshotsTest, FactsCacheFollowsSizeAndTime) {
  FactsCache cache;
  const auto p = root_.path() / "a.png";
  write(p, png(10, 10, 1, true));
  set_time(p, 1700000000);
  auto f = picture_facts(p, cache);
  ASSERT_TRUE(f && f->facts.readable);
  EXPECT_TRUE(f->facts.screenshot_layout);
  // Rewritten with the same size and time, the cache still answers: it is not read again.
  write(p, std::string(fs::file_size(p), 'x'));
  set_time(p, 1700000000);
  EXPECT_TRUE(picture_facts(p, cache)->facts.readable);
  set_time(p, 1700000001);
  EXPECT_FALSE(picture_facts(p, cache)->facts.readable);
  EXPECT_FALSE(picture_facts(root_.path() / "gone.png", cache));
}

TEST_F(ScreenshotsTest, GuardKeepsToTheProgramsOwnPictures) {
  write(data_ / "stories" / "vakro-1" / "01.png", "x");
  write(data_ / "clips" / "a.png", "x");
  write(root_.path() / "outside.png", "x");
  fs::create_symlink(root_.path() / "outside.png", data_ / "clips" / "link.png");
  fs::create_directories(data_ / "clips" / "dir.png");
  EXPECT_EQ(*screenshot_guard((data_ / "clips" / "a.png").string(), data_), data_ / "clips" / "a.png");
  EXPECT_TRUE(screenshot_guard((data_ / "stories" / "vakro-1" / "01.png").string(), data_).ok());
  struct Case {
    std::string path;
    const char* error;
  };
  for (const Case& c : {Case{(root_.path() / "outside.png").string(), kNotOurScreenshot},
                        Case{(data_ / "clips" / "link.png").string(), kNotOurScreenshot},
                        Case{(data_ / "clips" / ".." / ".." / "outside.png").string(), kNotOurScreenshot},
                        Case{(data_ / "clips" / "dir.png").string(), kNotOurScreenshot},
                        Case{(data_ / "clips").string(), kNotOurScreenshot},
                        Case{(data_ / "clips" / "gone.png").string(), kFileGone}, Case{"", kFileGone}}) {
    auto g = screenshot_guard(c.path, data_);
    ASSERT_FALSE(g.ok()) << c.path;
    EXPECT_EQ(g.message(), c.error) << c.path;
  }
}

TEST_F(ScreenshotsTest, DefaultNameAndFreeNameInTheScreenshotsFolder) {
  const auto p = root_.path() / "a.png";
  write(p, "x");
  set_time(p, 1700000000);
  std::tm local{};
  std::time_t t = 1700000000;
  localtime_r(&t, &local);
  char want[64];
  std::strftime(want, sizeof want, "Screenshot From %Y-%m-%d %H-%M-%S.png", &local);
  EXPECT_EQ(default_screenshot_name(p), want);
  const auto desk = root_.path() / "Pictures" / "Screenshots";
  write(desk / want, "older");
  const auto to = first_free_path(desk / want);
  EXPECT_EQ(to.filename().string(), std::string(want).substr(0, std::strlen(want) - 4) + "-2.png");
  ASSERT_TRUE(copy_via_part(p, to).ok());
  EXPECT_FALSE(fs::exists(to.string() + ".part"));
}

}  // namespace
}  // namespace pravik::library
