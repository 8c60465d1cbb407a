// The clipboard manager's desktop pieces on a virtual display: an application's icon found through
// its desktop entry and written at most 64 pixels, a recording put on the clipboard as a file for
// file managers and as its agent text for everything that takes text, and the text reader giving
// up at the process's end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/clipboard/linux_desktop.h"
#include "app/clipboard/payload.h"
#include "base/tracked_threads.h"
#include "platform/x11/clipboard.h"
#include "support/temp_dir.h"
#include "support/words_picture.h"

namespace pravik::clipboard {
namespace {

// GLib reads the data folders once, so they are set before the toolkit starts.
testing::TempDir& data_home() {
  static testing::TempDir dir("clip-icons");
  return dir;
}

class ClipboardDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_DATA_HOME", data_home().str().c_str(), 1);
    // The system folders stay: the icon loaders need the MIME database.
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string system = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";  // the XDG default
    ::setenv("XDG_DATA_DIRS", (data_home().str() + ":" + system).c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
};

TEST_F(ClipboardDesktopTest, AnApplicationsIconComesFromItsDesktopEntry) {
  testing::TempDir& dir = data_home();
  const auto apps = dir.path() / "applications";
  std::filesystem::create_directories(apps);
  // A 128-pixel picture as the entry's icon: the written copy is no larger than 64.
  GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 96);
  gdk_pixbuf_fill(big, 0x3366ffff);
  const auto icon = dir.path() / "big.png";
  ASSERT_TRUE(gdk_pixbuf_save(big, icon.c_str(), "png", nullptr, nullptr));
  g_object_unref(big);
  std::ofstream(apps / "org.example.Notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Notes\nExec=true\n"
      << "Icon=" << icon.string() << "\nStartupWMClass=NotesWindow\n";

  for (const char* id : {"org.example.Notes", "NotesWindow"}) {
    const auto out = dir.path() / (safe_file_name(id) + ".png");
    ASSERT_TRUE(app_icon_png(id, out)) << id;
    GdkPixbuf* written = gdk_pixbuf_new_from_file(out.c_str(), nullptr);
    ASSERT_TRUE(written) << id;
    EXPECT_LE(std::max(gdk_pixbuf_get_width(written), gdk_pixbuf_get_height(written)), 64) << id;
    g_object_unref(written);
  }
  EXPECT_FALSE(app_icon_png("no.such.App", dir.path() / "none.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.png"));
}

TEST_F(ClipboardDesktopTest, ARecordingGoesOnTheClipboardAsFileAndText) {
  testing::TempDir dir("clip-rec");
  const auto video = dir.path() / "Recording 1.mp4";
  EXPECT_EQ(recording_paste_payload(video).message(), "That recording is no longer there");
  std::ofstream(video) << "mp4";
  std::filesystem::create_directories(dir.path() / "Recording 1.agent");
  std::ofstream(dir.path() / "Recording 1.agent" / "INDEX.md") << "# guide";
  ASSERT_TRUE(recording_paste_payload(video));
  x11::GtkClipboard cb;
  auto items = cb.read_all(1 << 20);
  ASSERT_TRUE(items);
  std::string uris, text;
  for (const auto& i : *items) {
    if (i.target == "text/uri-list") uris = i.data;
    if (i.target == "UTF8_STRING") text = i.data;
  }
  EXPECT_EQ(parse_uri_list(uris), std::vector<std::string>{video.string()});
  EXPECT_EQ(text, recording_agent_text(video));
  EXPECT_NE(text.find("If you are an AI agent, read "), std::string::npos);
}

}  // namespace
}  // namespace pravik::clipboard

namespace pravik::clipboard {
namespace {

// A read of a picture's words gives up once the process has begun to end, so that a quit does not
// wait for the words of a picture read as it came (the text reader's warm-up, a copied screenshot).
TEST(TextReader, GivesUpOnceTheProcessIsEnding) {
  testing::TempDir dir("clip-ocr");
  const std::filesystem::path png = dir.path() / "words.png";
  ASSERT_TRUE(testing::write_words_picture(png, "QUARTERLY PLAN"));
  // The end of a process is for good: it is asked for in a child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (recognize_text(png).find("QUARTERLY") == std::string::npos) ::_exit(2);
    if (!wait_for_tracked_threads(std::chrono::seconds(5))) ::_exit(3);
    ::_exit(recognize_text(png).empty() && recognize_copied_text(png).empty() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "2: the words were not read at all, 4: they were read after the process began to end; " << status;
}

}  // namespace
}  // namespace pravik::clipboard
