// The first-run set-up as a new user meets it, in the real program under a window manager with a
// private sound server as the microphone: the model step starts no download before Continue and
// says what the shipped demo model knows, and the practice dictation is started and stopped with
// the real shortcut pressed through XTest (whose key grab takes the focus from the set-up window),
// shows its words on the page, pastes them into the practice field with the keys every dictation
// uses (the stop tap still held when the words are ready), puts the clipboard back and counts in no
// statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/config/assets.h"
#include "app/models/setup_model.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "app/stats/stats.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/page_driver.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using pravik::shell::Shell;
using pravik::testing::ask_page;
using pravik::testing::wait_for;

// The user folders in `home` with the first-run set-up not yet ended, which these tests go through.
fs::path first_run_home(const pravik::testing::TempDir& home) {
  const fs::path data = pravik::testing::point_user_folders(home);
  ::unsetenv("PRAVIK_RESOURCE_DIR");
  std::ofstream(home.str() + "/.asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  return data;
}

std::string click(const std::string& selector) {
  return "(() => { const e = document.querySelector(" + selector + "); if (e) e.click(); return !!e; })()";
}
const std::string kMain = click("'[data-testid=setup-main]'");

// The transcribe key tapped as a person taps it: down, a short moment, up.
void tap_shortcut() {
  (void)std::system("xdotool keydown ctrl+alt+space sleep 0.12 keyup ctrl+alt+space");
}

// Plays the practice's sentence into the private microphone; false when it could not be made.
bool say_practice_words(const fs::path& out) {
  const fs::path speech = out / "practice-keys-speech.wav";
  const std::string say = "espeak-ng -w '" + speech.string() + "' 'best country every cut take town'";
  if (std::system(say.c_str()) != 0) return false;
  (void)std::system(("paplay '" + speech.string() + "'").c_str());
  return true;
}

std::string keys_sentence_is(const std::string& sentence) {
  return "(() => { const e = document.querySelector('[data-testid=practice-keys]'); return !!e && "
         "e.innerText.trim() === '" +
         sentence + "'; })()";
}

std::string clipboard_text() {
  std::string out;
  if (FILE* p = ::popen("timeout 3 xclip -o -selection clipboard 2>/dev/null", "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Answers 42 when every check held, another code naming the first that failed.
int drive(Shell* shell, const fs::path& out, const fs::path& data) {
  if (!wait_for(shell, "document.querySelector('.su-frame[data-step=welcome]')")) return 50;
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
  (void)ask_page(shell, kMain);
  if (!wait_for(shell,
                "document.querySelector('.su-frame[data-step=permissions]') && "
                "document.querySelector('[data-perm=accessibility][data-state=allowed]')"))
    return 51;
  (void)ask_page(shell, kMain);
  if (!wait_for(shell, "document.querySelector('.su-frame[data-step=language]')")) return 52;

  // Detecting the language rules out the English-only demo: the model step then offers models to
  // download, and arriving there starts none of them.
  (void)ask_page(shell,
                 "(() => { [...document.querySelectorAll('.su-choice')].find(b => "
                 "b.innerText.includes('Detect it')).click(); return true; })()");
  if (!wait_for(shell,
                "document.querySelector('.su-choice.active') && "
                "document.querySelector('.su-choice.active').innerText.includes('Detect it')"))
    return 53;
  (void)ask_page(shell, kMain);
  if (!wait_for(shell,
                "document.querySelector('.su-frame[data-step=model]') && "
                "document.querySelector('.su-model.active')"))
    return 54;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  pravik::testing::snapshot(shell, out / "setup-model-detect.png");
  if (pravik::models::setup_model_snapshot().state != "none") return 55;
  if (ask_page(shell,
               "document.querySelector('.su-model.active').innerText.includes('when you press Continue')") !=
      "true")
    return 56;
  if (ask_page(shell, "document.body.innerText.includes('Downloading')") != "false") return 57;

  // Back to English: the demo model is chosen, and its line says what it knows.
  (void)ask_page(shell, click("'.su-foot .su-button.quiet'"));
  if (!wait_for(shell, "document.querySelector('.su-frame[data-step=language]')")) return 58;
  (void)ask_page(shell,
                 "(() => { [...document.querySelectorAll('.su-choice')].find(b => "
                 "b.innerText.includes('English')).click(); return true; })()");
  if (!wait_for(shell,
                "document.querySelector('.su-choice.active') && "
                "document.querySelector('.su-choice.active').innerText.includes('English')"))
    return 59;
  (void)ask_page(shell, kMain);
  if (!wait_for(shell,
                "document.querySelector('.su-model.active[data-model=\"pravik-demo-en\"]') && "
                "document.querySelector('.su-model.active').innerText.includes('345 English words')"))
    return 60;
  pravik::testing::snapshot(shell, out / "setup-model-demo.png");
  (void)ask_page(shell, kMain);

  // The practice: armed by the page, started and stopped by the real keys.
  if (!wait_for(shell, "document.querySelector('.su-practice-pill[data-stage=tap]')")) return 61;
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->focus("main").ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  tap_shortcut();
  if (!wait_for(shell, "document.querySelector('.su-practice-pill[data-stage=recording]')")) {
    pravik::testing::snapshot(shell, out / "setup-practice-not-armed.png");
    return 62;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  if (!say_practice_words(out)) return 63;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  tap_shortcut();
  if (!wait_for(shell, "document.querySelector('[data-testid=practice-text]')")) {
    pravik::testing::snapshot(shell, out / "setup-practice-no-result.png");
    return 64;
  }
  pravik::testing::snapshot(shell, out / "setup-practice-keys-result.png");
  const std::string words =
      ask_page(shell, "document.querySelector('[data-testid=practice-text]').innerText");
  int heard = 0;
  for (const char* w : {"best", "country", "every", "cut", "take", "town"})
    if (words.find(w) != std::string::npos) ++heard;
  if (heard < 4) {
    std::fprintf(stderr, "the practice heard: %s\n", words.c_str());
    return 65;
  }
  if (ask_page(shell, keys_sentence_is("You tapped the key to start and to stop.")) != "true") return 71;
  // The words arrive in the practice field by the paste's keys, and the clipboard is put back.
  if (!wait_for(shell,
                "document.querySelector('[data-testid=practice-field]').value.includes('country') || "
                "!!document.querySelector('[data-testid=practice-paste-failed]')")) {
    pravik::testing::snapshot(shell, out / "setup-practice-not-pasted.png");
    return 69;
  }
  pravik::testing::snapshot(shell, out / "setup-practice-pasted.png");
  if (ask_page(shell, "!!document.querySelector('[data-testid=practice-paste-failed]')") != "false") {
    std::fprintf(
        stderr, "the practice paste failed: %s\n",
        ask_page(shell, "document.querySelector('[data-testid=practice-paste-failed]').innerText").c_str());
    return 70;
  }
  bool put_back = false;
  for (int i = 0; i < 50 && !put_back; ++i) {
    put_back = clipboard_text().find("country") == std::string::npos;
    if (!put_back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!put_back) return 66;

  // Again, holding the key through the words: the summary says it was held, however late the stop
  // reaches the page after the release on a busy machine.
  (void)ask_page(shell,
                 "(() => { [...document.querySelectorAll('.su-link')].find(b => "
                 "b.innerText.includes('Try again')).click(); return true; })()");
  if (!wait_for(shell, "document.querySelector('.su-practice-pill[data-stage=tap]')")) return 72;
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->focus("main").ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  (void)std::system("xdotool keydown ctrl+alt+space");
  const bool recording = wait_for(shell, "document.querySelector('.su-practice-pill[data-stage=recording]')");
  const bool said = recording && say_practice_words(out);
  if (said) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  (void)std::system("xdotool keyup ctrl+alt+space");
  if (!recording) return 73;
  if (!said) return 63;
  if (!wait_for(shell, "document.querySelector('[data-testid=practice-text]')")) {
    pravik::testing::snapshot(shell, out / "setup-practice-held-no-result.png");
    return 74;
  }
  pravik::testing::snapshot(shell, out / "setup-practice-held-result.png");
  if (ask_page(shell, keys_sentence_is("You held the key while you spoke.")) != "true") {
    std::fprintf(stderr, "after a held practice the page said: %s\n",
                 ask_page(shell, "document.querySelector('[data-testid=practice-keys]').innerText").c_str());
    return 75;
  }
  // Let its paste end before the program does.
  (void)wait_for(shell,
                 "document.querySelector('[data-testid=practice-field]').value.includes('country') || "
                 "!!document.querySelector('[data-testid=practice-paste-failed]')");
  // Nothing counts on Home.
  auto stats = pravik::stats::get_dictation_stats(data, 1'800'000'000);
  if (stats && stats->total_dictations != 0) return 67;
  if (fs::exists(data / "recordings") && !fs::is_empty(data / "recordings")) return 68;
  return 42;
}

}  // namespace

TEST(SetupAsANewUser, ModelStepWaitsForContinueAndThePracticeAnswersTheRealKeys) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("setup-practice-keys");
  const fs::path data = first_run_home(home);
  const fs::path out = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::in_child(
      [out, data] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("drive the set-up with the real keys",
                               [out, data](pravik::AppContext& app) -> pravik::Status {
                                 std::thread([shell = app.shell, out, data] {
                                   const int code = drive(shell, out, data);
                                   if (code != 42)
                                     pravik::testing::snapshot(shell, out / "setup-keys-failure.png");
                                   shell->quit(code);
                                 }).detach();
                                 return {};
                               });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(170));
  EXPECT_EQ(status, 42);
}
