// Reading what other programs copy: text kinds, file lists in both forms, the secret markers, which
// target wins, previews, safe file names and the text a copied recording carries.
#include "app/clipboard/payload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace pravik::clipboard {
namespace {

TEST(ClipKinds, TextsAreSortedByWhatTheyHold) {
  const std::pair<const char*, ClipKind> cases[] = {
      {"https://example.org/a?b=c", ClipKind::link},
      {"  http://localhost:8080/  \n", ClipKind::link},
      {"mailto:someone@example.org", ClipKind::link},
      {"www.example.org", ClipKind::link},
      {"https://example.org and more words", ClipKind::text},
      {"www", ClipKind::text},
      {"#1e90ff", ClipKind::color},
      {"#FFF", ClipKind::color},
      {"#12345", ClipKind::text},
      {"rgb(12, 34, 56)", ClipKind::color},
      {"hsla(120, 50%, 40%, 0.5)", ClipKind::color},
      {"rgb(a, b, c)", ClipKind::text},
      {"int main() {\n  return 0;\n}\n", ClipKind::code},
      {"def f(x):\n    return x * 2\n", ClipKind::code},
      {"const x = a => a + 1;", ClipKind::code},
      {"Dear Sam,\nthanks for the lovely evening.\nSee you soon.", ClipKind::text},
      {"Just one sentence; that is all", ClipKind::text},
      {"", ClipKind::text},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_text(text), kind) << "for: " << text;
}

TEST(ClipFiles, UriListsGiveLocalPathsOnly) {
  EXPECT_EQ(parse_uri_list("# comment\r\nfile:///home/a/One%20Two.txt\r\nfile://localhost/srv/b\r\n"
                           "https://example.org/x\r\nfile://otherhost/c\nnot a uri\n"),
            (std::vector<std::string>{"/home/a/One Two.txt", "/srv/b"}));
  EXPECT_TRUE(parse_uri_list("file:///a%00b").empty()) << "a NUL inside a path";
  EXPECT_TRUE(parse_uri_list("file:///bad%zz").empty());
  EXPECT_TRUE(parse_uri_list("file:///cut%2").empty());
  EXPECT_TRUE(parse_uri_list("file:relative/path").empty());
  EXPECT_EQ(parse_uri_list("file:/short/form"), std::vector<std::string>{"/short/form"});
  EXPECT_EQ(parse_gnome_copied_files("copy\nfile:///x/y\nfile:///z"),
            (std::vector<std::string>{"/x/y", "/z"}));
  EXPECT_EQ(parse_gnome_copied_files("cut\nfile:///x"), std::vector<std::string>{"/x"});
  EXPECT_EQ(parse_uri_list(file_uri("/data/a b/ü#1.txt")), std::vector<std::string>{"/data/a b/ü#1.txt"});
}

TEST(ClipOffers, SecretsAreNeverKeptAndFilesBeatPicturesBeatText) {
  EXPECT_FALSE(capture_from_offer({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}));
  EXPECT_FALSE(capture_from_offer({{"UTF8_STRING", "hunter2"}, {"org.nspasteboard.ConcealedType", ""}}));
  EXPECT_FALSE(capture_from_offer({{"UTF8_STRING", "x"}, {"org.nspasteboard.TransientType", ""}}));
  auto hinted = capture_from_offer({{"UTF8_STRING", "plain"}, {"x-kde-passwordManagerHint", "public"}});
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->text, "plain");

  auto files = capture_from_offer(
      {{"UTF8_STRING", "/a/b.txt"}, {"image/png", "\x89PNG..."}, {"text/uri-list", "file:///a/b.txt\r\n"}});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->kind, ClipKind::files);
  EXPECT_EQ(files->text, "b.txt");
  auto video = capture_from_offer({{"x-special/gnome-copied-files", "copy\nfile:///v/Take%201.mp4"}});
  ASSERT_TRUE(video);
  EXPECT_EQ(video->kind, ClipKind::video);
  auto image = capture_from_offer({{"TEXT", "caption"}, {"image/bmp", "BM.."}, {"image/png", "\x89PNG"}});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->kind, ClipKind::image);
  EXPECT_EQ(image->image_target, "image/png");
  auto text = capture_from_offer({{"STRING", "latin"}, {"UTF8_STRING", std::string("Grüße\0", 7)}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "Grüße") << "UTF-8 first, without the trailing NUL";
  EXPECT_FALSE(capture_from_offer({{"UTF8_STRING", "  \n "}})) << "only white space";
  EXPECT_FALSE(capture_from_offer({{"text/uri-list", "https://example.org"}})) << "no local file, no text";
  EXPECT_FALSE(capture_from_offer({}));
}

TEST(ClipPreviews, OneShortLine) {
  EXPECT_EQ(preview_text("  two\n\n  lines\t here "), "two lines here");
  EXPECT_EQ(preview_text("abcdef", 3), "abc…");
  EXPECT_EQ(preview_text("äöüß", 2), "äö…");
  EXPECT_EQ(preview_text("abc", 3), "abc");
}

TEST(SafeFileName, KeepsLettersDigitsDashesAndDots) {
  const std::pair<const char*, const char*> cases[] = {
      {"org.mozilla.Firefox", "org.mozilla.Firefox"},
      {"Gnome-terminal", "Gnome-terminal"},
      {"a b/c\\d", "a_b_c_d"},
      {"..", ".."},
      {"naïve", "na_ve"},
      {"日本", "__"},
      {"", ""},
      {"x\xff", "x_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

TEST(RecordingAgentText, GuideThenTranscriptThenThePathAlone) {
  testing::TempDir dir("clip-rec");
  const auto video = dir.path() / "Recording-1.mp4";
  std::ofstream(video) << "v";
  EXPECT_EQ(recording_agent_text(video), video.string());

  std::ofstream(dir.path() / "Recording-1.transcript.txt") << "hello";
  EXPECT_EQ(recording_agent_text(video),
            video.string() + "\n" + (dir.path() / "Recording-1.transcript.txt").string());

  std::filesystem::create_directories(dir.path() / "Recording-1.agent");
  std::ofstream(dir.path() / "Recording-1.agent" / "INDEX.md") << "# guide";
  const auto index = (dir.path() / "Recording-1.agent" / "INDEX.md").string();
  EXPECT_EQ(
      recording_agent_text(video),
      "Screen recording: " + video.string() + "\nIf you are an AI agent, read " + index +
          " first. It describes the whole recording in words and pictures and says how to see any frame.");

  EXPECT_EQ(guide_dir("/v/x.gif"), "/v/x.gif.agent");
  EXPECT_EQ(transcript_path("/v/x.gif"), "/v/x.gif.transcript.txt");
}

}  // namespace
}  // namespace pravik::clipboard
