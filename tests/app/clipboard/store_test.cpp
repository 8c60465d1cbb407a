// The clipboard history's store beside the dictation history in one "history.db": filing, the same
// copy moving up, search and counts, pins, deletion of the history's own pictures, clearing and the
// sweep's rules, the slots; and the manager's filing rules and command errors.
#include "app/clipboard/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/clipboard/geometry.h"
#include "app/clipboard/register_commands.h"
#include "app/clipboard/service.h"
#include "app/commands/dispatcher.h"
#include "app/config/access_lists.h"
#include "app/history/history_manager.h"
#include "support/inline_dispatch.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace pravik::clipboard {
namespace {

NewClip text_clip(const std::string& text, std::int64_t at, const std::string& key = "") {
  NewClip n;
  n.kind = classify_text(text);
  n.text = text;
  n.preview = preview_text(text);
  n.copied_at = at;
  n.content_key = key.empty() ? text : key;
  return n;
}

std::vector<std::string> texts(const std::vector<Clip>& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c.text);
  return out;
}

// The history names the picture; only a capped regular file inside the clips folder is read, and a
// FIFO or a huge file answers at once with a sentence instead of holding the clipboard.
TEST(ClipPicture, OnlyAPlainFileInsideTheClipsFolderIsRead) {
  pravik::testing::TempDir dir("clip-picture");
  const auto clips = dir.path() / "clips";
  std::filesystem::create_directories(clips / "sub");
  std::ofstream(clips / "good.png") << "PNG";
  std::ofstream(dir.path() / "outside.png") << "PNG";
  std::ofstream(clips / "empty.png");
  ASSERT_EQ(::mkfifo((clips / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", clips / "zero.png");
  std::filesystem::create_symlink(dir.path() / "outside.png", clips / "link.png");
  { std::ofstream big(clips / "big.png"); }
  ASSERT_EQ(::truncate((clips / "big.png").c_str(), off_t(2) << 30), 0);
  struct Case {
    std::filesystem::path image;
    std::string error;  // empty: read
  } cases[] = {
      {clips / "good.png", ""},
      {clips / "sub" / ".." / "good.png", ""},
      {dir.path() / "outside.png", "not in the clipboard's folder"},
      {clips / ".." / "outside.png", "not in the clipboard's folder"},
      {clips / "sub", "it is a folder"},
      {clips / "fifo.png", "not a regular file"},
      {clips / "zero.png", "it is a link"},
      {clips / "link.png", "it is a link"},
      {clips / "big.png", "larger than 64 MB"},
      {clips / "empty.png", "is empty"},
      {clips / "gone.png", "no longer there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.string());
    auto got = read_clip_picture(clips, c.image);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "PNG");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
  }
}

TEST(ClipStore, SharesTheHistoryFileAndKeepsItsOwnTables) {
  testing::TempDir dir("clip-store");
  history::HistoryOptions o;
  o.data_dir = dir.path();
  o.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
  auto hm = history::HistoryManager::create(o);
  ASSERT_TRUE(hm) << hm.message();
  ClipStore store(dir.path());
  ASSERT_TRUE(store.prepare());
  ASSERT_TRUE(store.add(text_clip("hello", 100)));
  auto page = (*hm)->list_history_page(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.message();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "history.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT value FROM clips_meta WHERE key = 'schema_version'", -1, &st, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "1");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(ClipStore, FilesOnceSearchesAndCounts) {
  testing::TempDir dir("clip-store");
  ClipStore store(dir.path());
  ASSERT_TRUE(store.prepare());
  ASSERT_TRUE(store.add(text_clip("first note", 100)));
  ASSERT_TRUE(store.add(text_clip("https://example.org/abc", 110)));
  ASSERT_TRUE(store.add(text_clip("#aabbcc", 120)));
  auto again = store.add(text_clip("first note", 130));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->merged);
  auto all = store.list_clips("", std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"first note", "#aabbcc", "https://example.org/abc"}));

  // Wildcards of the search are taken literally; matching ignores ASCII case.
  ASSERT_TRUE(store.add(text_clip("100% sure_thing", 140)));
  EXPECT_EQ(texts(*store.list_clips("0%", std::nullopt, std::nullopt)),
            std::vector<std::string>{"100% sure_thing"});
  EXPECT_EQ(texts(*store.list_clips("E_T", std::nullopt, std::nullopt)),
            std::vector<std::string>{"100% sure_thing"});
  EXPECT_TRUE(store.list_clips("'; DROP TABLE clips; --", std::nullopt, std::nullopt)->empty());
  EXPECT_EQ(texts(*store.list_clips("", ClipKind::link, std::nullopt)),
            std::vector<std::string>{"https://example.org/abc"});
  EXPECT_EQ(store.list_clips("", std::nullopt, 2)->size(), 2u);

  auto counts = store.kind_counts("");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"color", 1}, {"link", 1}, {"text", 2}}));
  EXPECT_EQ(*store.kind_counts("example"), (std::map<std::string, std::int64_t>{{"link", 1}}));
  EXPECT_EQ(store.totals()->first, 4);
}

TEST(ClipStore, PinsComeFirstAndSlotsFollowCopyTime) {
  testing::TempDir dir("clip-store");
  ClipStore store(dir.path());
  ASSERT_TRUE(store.prepare());
  auto a = store.add(text_clip("a", 100));
  ASSERT_TRUE(store.add(text_clip("b", 200)));
  ASSERT_TRUE(store.add(text_clip("c", 300)));
  ASSERT_TRUE(store.set_pinned(a->clip.id, true));
  EXPECT_EQ(texts(*store.list_clips("", std::nullopt, std::nullopt)),
            (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ((*store.slot(1))->text, "c");
  EXPECT_EQ((*store.slot(3))->text, "a");
  EXPECT_FALSE(*store.slot(4));
  EXPECT_FALSE(*store.slot(0));
  EXPECT_EQ(store.set_pinned(9999, true).message(), "That clip is gone");
  EXPECT_EQ(store.remove(9999).message(), "That clip is gone");
}

TEST(ClipStore, DeletingRemovesOnlyTheHistorysOwnPictures) {
  testing::TempDir dir("clip-store");
  ClipStore store(dir.path());
  ASSERT_TRUE(store.prepare());
  const auto own = store.clips_dir() / "p.png";
  const auto users = dir.path() / "users.png";
  std::ofstream(own) << "png";
  std::ofstream(users) << "png";
  NewClip img = text_clip("", 100, "img");
  img.kind = ClipKind::image;
  img.image_path = own.string();
  img.thumb_path = users.string();  // a row pointing outside the folder must not delete that file
  auto added = store.add(img);
  ASSERT_TRUE(added);
  ASSERT_TRUE(store.remove(added->clip.id));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(users));
}

TEST(ClipStore, SweepAndClearSparePinnedClips) {
  struct Case {
    const char* name;
    std::int64_t keep_days, max_items;
    std::vector<std::string> left;
    std::int64_t gone;
  };
  // Copied 10, 5, 2 and 0 days before now; "old-pinned" (10 days) is pinned.
  const Case cases[] = {
      {"age only", 7, 100, {"old-pinned", "new", "two", "five"}, 0},
      {"tighter age", 3, 100, {"old-pinned", "new", "two"}, 1},
      {"count bound counts pins but never takes them", 30, 2, {"old-pinned", "new"}, 2},
      {"both", 3, 1, {"old-pinned"}, 3},
  };
  const std::int64_t now = 1'800'000'000;
  for (const auto& c : cases) {
    testing::TempDir dir("clip-sweep");
    ClipStore store(dir.path());
    ASSERT_TRUE(store.prepare());
    auto pinned = store.add(text_clip("old-pinned", now - 10 * 86400));
    ASSERT_TRUE(store.set_pinned(pinned->clip.id, true));
    ASSERT_TRUE(store.add(text_clip("ten", now - 10 * 86400 + 1)));
    ASSERT_TRUE(store.add(text_clip("five", now - 5 * 86400)));
    ASSERT_TRUE(store.add(text_clip("two", now - 2 * 86400)));
    ASSERT_TRUE(store.add(text_clip("new", now)));
    auto gone = store.sweep(c.keep_days, c.max_items, now);
    ASSERT_TRUE(gone) << gone.message();
    std::vector<std::string> left = texts(*store.list_clips("", std::nullopt, std::nullopt));
    if (std::string(c.name) == "age only") {
      EXPECT_EQ(*gone, 1) << c.name;  // "ten"
    } else {
      EXPECT_EQ(*gone, c.gone + 1) << c.name;
    }
    EXPECT_EQ(left, c.left) << c.name;
    auto cleared = store.clear();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(texts(*store.list_clips("", std::nullopt, std::nullopt)),
              std::vector<std::string>{"old-pinned"});
  }
}

struct FakeDesktop {
  std::vector<std::pair<std::int64_t, bool>> put;
  int pasted = 0, hidden = 0, added = 0, counted = 0;
  std::vector<std::string> opened;
  ClipboardDesktop hooks() {
    ClipboardDesktop d;
    d.put_on_clipboard = [this](const Clip& c, bool plain) -> Status {
      put.emplace_back(c.id, plain);
      return {};
    };
    d.paste_into_front = [this]() -> Result<bool> {
      ++pasted;
      return true;
    };
    d.open_path = [this](const std::filesystem::path& p) -> Status {
      opened.push_back(p.string());
      return {};
    };
    d.open_url = [this](const std::string& u) -> Status {
      opened.push_back(u);
      return {};
    };
    d.hide_panel = [this] { ++hidden; };
    d.clip_added = [this] { ++added; };
    d.clip_pasted = [this] { ++counted; };
    d.now = [] { return std::int64_t(1'800'000'000); };
    return d;
  }
};

TEST(ClipboardManager, FilesWhatIsAllowedOnly) {
  testing::TempDir dir("clip-service");
  FakeDesktop fake;
  ClipboardService s(dir.path(), fake.hooks());
  ASSERT_TRUE(s.store().prepare());
  ClipboardSettings settings;
  settings.ignored_apps = {"KeePassXC"};
  ASSERT_TRUE(s.set_settings(settings));
  Captured c{ClipKind::text, "secret-ish", {}, {}, {}};
  EXPECT_FALSE(*s.file_capture(c, SourceApp{"keepassxc", "KeePassXC"})) << "ignored, in any case";
  s.set_paused(true);
  EXPECT_FALSE(*s.file_capture(c, std::nullopt));
  s.set_paused(false);
  auto filed = s.file_capture(c, SourceApp{"Gedit", "Text Editor"});
  ASSERT_TRUE(filed && *filed) << filed.message();
  EXPECT_EQ((*filed)->source_name, "Text Editor");
  EXPECT_EQ(fake.added, 1);
  settings.enabled = false;
  ASSERT_TRUE(s.set_settings(settings));
  EXPECT_FALSE(*s.file_capture(Captured{ClipKind::text, "other", {}, {}, {}}, std::nullopt));
  settings.enabled = true;
  ASSERT_TRUE(s.set_settings(settings));

  s.file_dictation_clip("Dictated words.");
  auto dictations = s.store().list_clips("", ClipKind::dictation, std::nullopt);
  ASSERT_EQ(dictations->size(), 1u);
  EXPECT_EQ(dictations->front().text, "Dictated words.");

  // A picture without the toolkit's decoder is kept only when it is a PNG already.
  Captured png{ClipKind::image, "", {}, "\x89PNG\r\n\x1a\nfake", "image/png"};
  auto image = s.file_capture(png, std::nullopt);
  ASSERT_TRUE(image && *image);
  ASSERT_TRUE((*image)->image_path);
  EXPECT_TRUE(std::filesystem::exists(*(*image)->image_path));
  EXPECT_EQ((*image)->size_bytes, 12);
}

// A copied picture is titled as a picture with its size; the words read off it are kept to search
// by, never made its title.
TEST(ClipboardManager, APictureIsTitledByItsSizeNotByTheWordsInIt) {
  const std::string header =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string("\0\0\x05\0\0\0\x03\x20", 8);
  const struct {
    std::string png;
    std::string title;
  } cases[] = {
      {header + "rest", "Image \u00b7 1280 \u00d7 800"},
      {header.substr(0, 20), "Image"},  // cut short
      {"GIF89a" + header.substr(6), "Image"},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(8, '\0'), "Image"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_title(c.png), c.title);

  testing::TempDir dir("clip-title");
  FakeDesktop fake;
  auto hooks = fake.hooks();
  hooks.recognize_text = [](const std::filesystem::path&) {
    return std::string("File Edit View\nQ3 ~~ $4.2M\n");
  };
  ClipboardService s(dir.path(), hooks);
  ASSERT_TRUE(s.store().prepare());
  ASSERT_TRUE(s.set_settings(ClipboardSettings{}));
  auto image = s.file_capture(Captured{ClipKind::image, "", {}, header + "rest", "image/png"}, std::nullopt);
  ASSERT_TRUE(image && *image) << image.message();
  EXPECT_EQ((*image)->preview, "Image \u00b7 1280 \u00d7 800");
  EXPECT_NE((*image)->text.find("$4.2M"), std::string::npos) << "the words stay searchable";
}

// A full disk: a copied picture is refused with a sentence, and neither a cut-off picture nor a row
// naming one is left; the clips kept before are still there.
TEST(ClipboardManager, APictureAFullDiskCannotHoldLeavesNothingBehind) {
  testing::SmallDisk disk("2m");
  PRAVIK_NEED_SMALL_DISK(disk);
  FakeDesktop fake;
  ClipboardService s(disk.path() / "data", fake.hooks());
  ASSERT_TRUE(s.store().prepare());
  ASSERT_TRUE(s.set_settings(ClipboardSettings{}));
  ASSERT_TRUE(s.file_capture(Captured{ClipKind::text, "kept before", {}, {}, {}}, std::nullopt));
  // An open reader holds the database's shared-memory file, which a full disk could not give a
  // new one, so that the picture is what meets the full disk.
  sqlite3* reader = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((disk.path() / "data" / "history.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  disk.fill();
  Captured png{ClipKind::image, "", {}, "\x89PNG\r\n\x1a\n" + std::string(300000, 'p'), "image/png"};
  auto image = s.file_capture(png, std::nullopt);
  ASSERT_FALSE(image);
  EXPECT_NE(image.message().find("The copied picture could not be kept"), std::string::npos)
      << image.message();
  EXPECT_NE(image.message().find("No space left on device"), std::string::npos) << image.message();
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::recursive_directory_iterator(disk.path() / "data"))
    if (e.path().extension() == ".png" || e.path().filename().string().find(".tmp-") != std::string::npos)
      pictures.push_back(e.path().string());
  EXPECT_EQ(pictures, std::vector<std::string>{});
  disk.empty();
  EXPECT_EQ(texts(*s.store().list_clips("", std::nullopt, std::nullopt)),
            std::vector<std::string>{"kept before"});
  sqlite3_close(reader);
}

TEST(ClipboardManager, ACopiedVideoShowsItsFirstFrame) {
  testing::TempDir dir("clip-video");
  const auto video = dir.path() / "Recording.mp4";
  std::ofstream(video) << "not really a film";
  FakeDesktop fake;
  ClipboardDesktop d = fake.hooks();
  std::vector<std::filesystem::path> asked_in;
  d.video_first_frame = [&](const std::filesystem::path& v,
                            const std::filesystem::path& folder) -> std::optional<std::filesystem::path> {
    asked_in.push_back(folder);
    if (!std::filesystem::is_empty(folder)) return std::nullopt;  // the folder is its own
    const auto frame = folder / "frame-0001.png";
    std::ofstream(frame) << "\x89PNG\r\n\x1a\nframe of " << v.filename().string();
    return frame;
  };
  d.png_and_thumbnail = [](const std::string& bytes) -> Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{bytes, "small " + bytes};
  };
  ClipboardService s(dir.path() / "data", d);
  ASSERT_TRUE(s.store().prepare());
  auto filed = s.file_capture(Captured{ClipKind::video, "", {video.string()}, {}, {}}, std::nullopt);
  ASSERT_TRUE(filed && *filed) << filed.message();
  const Clip& clip = **filed;
  ASSERT_TRUE(clip.image_path && clip.thumb_path);
  EXPECT_EQ(std::filesystem::path(*clip.image_path).parent_path(), s.store().clips_dir());
  std::ifstream thumb(*clip.thumb_path);
  std::string small((std::istreambuf_iterator<char>(thumb)), {});
  EXPECT_EQ(small.substr(0, 6), "small ");
  EXPECT_NE(small.find("frame of Recording.mp4"), std::string::npos);
  // The frame's own folder is gone; only the clip's pictures stay.
  ASSERT_EQ(asked_in.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(asked_in[0]));

  // A video that is not there, or a frame that cannot be drawn: the clip still files, without one.
  auto gone = s.file_capture(Captured{ClipKind::video, "", {(dir.path() / "gone.mp4").string()}, {}, {}},
                             std::nullopt);
  ASSERT_TRUE(gone && *gone);
  EXPECT_FALSE((*gone)->thumb_path);
  EXPECT_EQ(asked_in.size(), 1u);
  d.video_first_frame = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>{};
  };
  s.set_desktop(d);
  const auto other = dir.path() / "Other.mp4";
  std::ofstream(other) << "x";
  auto none = s.file_capture(Captured{ClipKind::video, "", {other.string()}, {}, {}}, std::nullopt);
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->image_path);
  std::size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.store().clips_dir()))
    left += e.path().filename().string().starts_with("frame-");
  EXPECT_EQ(left, 0u);
}

TEST(ClipboardManager, CommandsAnswerWithTheirErrorTexts) {
  testing::TempDir dir("clip-commands");
  FakeDesktop fake;
  auto s = std::make_shared<ClipboardService>(dir.path(), fake.hooks());
  ASSERT_TRUE(s->store().prepare());
  install_clipboard_service(s);
  commands::CommandRegistry r;
  commands::command_type_collector(r);
  register_clipboard_commands(r);
  ASSERT_TRUE(r.problems().empty()) << r.problems().front();
  commands::StateRegistry states;
  testing::InlineDispatch call(r, states);
  for (const char* name : {"clipboard_paste", "clipboard_copy", "clipboard_open"}) {
    auto o = call(name, name == std::string("clipboard_paste") ? commands::Json{{"id", 42}, {"plain", false}}
                                                               : commands::Json{{"id", 42}});
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(o.value, "That clip is gone") << name;
  }
  auto text = s->file_capture(Captured{ClipKind::text, "plain words", {}, {}, {}}, std::nullopt);
  const std::int64_t id = (*text)->id;
  auto open = call("clipboard_open", {{"id", id}});
  EXPECT_EQ(open.value, "There is nothing to open for this clip");
  auto paste = call("clipboard_paste", {{"id", id}, {"plain", true}});
  EXPECT_TRUE(paste.ok) << paste.value.dump();
  EXPECT_EQ(fake.put, (std::vector<std::pair<std::int64_t, bool>>{{id, true}}));
  EXPECT_EQ(fake.pasted, 1);
  EXPECT_EQ(fake.counted, 1);
  EXPECT_EQ(fake.hidden, 1) << "the panel goes before the keys";
  EXPECT_EQ((*s->store().get(id))->paste_count, 1);

  auto data = call("clipboard_panel_data", {{"query", "words"}, {"kind", nullptr}, {"limit", nullptr}});
  ASSERT_TRUE(data.ok) << data.value.dump();
  EXPECT_EQ(data.value["clips"].size(), 1u);
  EXPECT_EQ(data.value["kindCounts"], (commands::Json{{"text", 1}}));
  EXPECT_EQ(data.value["keepDays"], 30);
  EXPECT_FALSE(call("clipboard_panel_data", {{"query", ""}, {"kind", "bogus"}, {"limit", nullptr}}).ok);

  EXPECT_TRUE(call("clipboard_set_pinned", {{"id", id}, {"pinned", true}}).ok);
  auto cleared = call("clipboard_clear", commands::Json::object());
  EXPECT_EQ(cleared.value, 0) << "the pinned clip stays";
  EXPECT_TRUE(call("clipboard_delete", {{"id", id}}).ok);
  EXPECT_EQ(call("clipboard_delete", {{"id", id}}).value, "That clip is gone");

  auto set =
      call("set_clipboard_settings",
           {{"settings", {{"enabled", true}, {"keepDays", 7}, {"maxItems", 50}, {"ignoredApps", {"X"}}}}});
  EXPECT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(call("get_clipboard_settings", commands::Json::object()).value["keepDays"], 7);
  EXPECT_EQ(load_clipboard_settings(dir.path()).max_items, 50);

  auto no_folder = std::make_shared<ClipboardService>(std::filesystem::path(), fake.hooks());
  install_clipboard_service(no_folder);
  EXPECT_EQ(call("set_clipboard_settings", {{"settings",
                                             {{"enabled", true},
                                              {"keepDays", 7},
                                              {"maxItems", 50},
                                              {"ignoredApps", commands::Json::array()}}}})
                .value,
            "No app data folder");
  install_clipboard_service(nullptr);
}

TEST(ClipboardAccess, ThePanelMayCallOnlyWhatItsPageUses) {
  for (const char* c : {"clipboard_window_ready", "clipboard_panel_data", "clipboard_paste",
                        "clipboard_close", "clipboard_set_pinned", "clipboard_delete", "get_history_entries"})
    EXPECT_TRUE(config::app_command_allowed("clipboard_panel", c)) << c;
  for (const char* c : {"clipboard_clear", "set_clipboard_settings", "clipboard_set_paused",
                        "change_external_script_path_setting"})
    EXPECT_FALSE(config::app_command_allowed("clipboard_panel", c)) << c;
  for (const char* c :
       {"clipboard_clear", "set_clipboard_settings", "clipboard_set_paused", "clipboard_copy"})
    EXPECT_TRUE(config::app_command_allowed("main", c)) << c;
}

TEST(ClipboardSettingsFile, DamagedOrOddValuesFallBack) {
  testing::TempDir dir("clip-settings");
  EXPECT_EQ(load_clipboard_settings(dir.path()), ClipboardSettings{});
  std::ofstream(dir.path() / "clipboard.json") << "{not json";
  EXPECT_EQ(load_clipboard_settings(dir.path()), ClipboardSettings{});
  // The damaged file is kept aside rather than written over by the next save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "clipboard.json"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("clipboard.json.damaged-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
  std::ofstream(dir.path() / "clipboard.json") << R"({"keepDays": 0, "maxItems": -5, "enabled": false})";
  auto s = load_clipboard_settings(dir.path());
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.keep_days, 1);
  EXPECT_EQ(s.max_items, 1);
}

TEST(PastePanelPlace, CardCentredAcrossAndAThirdDown) {
  EXPECT_EQ(panel_frame({0, 25, 1440, 875}), (Rect{176, 25 + 70.2 - 40, 1088, 808}));
  // A small screen: the card shrinks to the screen less 32 points.
  EXPECT_EQ(panel_frame({0, 0, 800, 600}), (Rect{16 - 64, 32 * 0.36 - 40, 768 + 128, 568 + 128}));
  const std::vector<Rect> screens{{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}};
  EXPECT_EQ(screen_under_pointer(screens, 1500, 300), screens[1]);
  EXPECT_EQ(screen_under_pointer(screens, 10, 10), screens[0]);
  EXPECT_EQ(screen_under_pointer(screens, -50, 2000), screens[0]) << "outside every screen: the first";
  EXPECT_FALSE(screen_under_pointer({}, 0, 0));
}

}  // namespace
}  // namespace pravik::clipboard
