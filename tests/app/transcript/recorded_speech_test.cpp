// The transcript of a real take: the real recorder films the virtual screen while an espeak-ng
// sentence of the demo model's words plays into the sound server's null sink, whose monitor is the
// microphone; then the recorder extracts the sound and the demo model writes the transcript and the
// words' times. Runs on a private desktop (virtual display, window manager, sound server).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/recording/recorder_program.h"
#include "app/studio/side_files.h"
#include "app/transcript/transcript.h"
#include "app/transcript/words.h"
#include "app/transcription/transcription_manager.h"
#include "support/demo_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace pravik::transcript {
namespace {

using namespace std::chrono_literals;

const fs::path kResources = fs::path(PRAVIK_SOURCE_DIR) / "resources";
// Words of the demo model's list, said by the voice it was trained on.
const std::vector<std::string> kWords = {"best", "country", "every", "cut", "take", "town"};
// The demo model hears a recorded voice less well than its own samples: in repeated takes it heard
// four to five of the six, in an order of its own; three is what holds on a busy machine.
constexpr std::size_t kHeardAtLeast = 3;

std::string read(const fs::path& p) {
  return studio::read_small_file(p).value_or("<missing>");
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A `record` run: its standard input for commands, its standard output read line by line.
class Take {
 public:
  Take(const fs::path& program, const std::vector<std::string>& args, const fs::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Take() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && out_ >= 0; }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    (void)!::write(in_, line.data(), line.size());
  }
  // Reads events until one named `name`; an "error" event, the end of the output or a minute
  // without it ends the wait.
  std::optional<nlohmann::json> wait_for(const std::string& name, std::string& seen) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        seen += line + "\n";
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string event = j.value("event", "");
        if (event == name) return j;
        if (event == "error") return std::nullopt;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the process ended by itself (it does after "stopped") within the limit.
  bool reap() {
    return pravik::testing::wait_until(
        [this] { return pid_ < 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_ ? (pid_ = -1, true) : false; },
        60s);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

TEST(RecordedSpeech, TheRealRecordersTakeGivesTimedLinesOfTheWordsSaid) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private desktop's sound server";
  testing::TempDir dir("recorded-speech");
  const fs::path recorder(PRAVIK_SCREEN_RECORDER);

  // The sentence, a quarter second between words: the sound reaches the take a second or more
  // after the player starts, and the model hears in four-second windows, so a word that straddles
  // a window's end is lost; apart, the words lose at most one. Quiet after it covers what is still
  // on its way when the player ends.
  std::string sentence;
  for (const auto& w : kWords) sentence += (sentence.empty() ? "" : " ") + w;
  const fs::path spoken = dir.path() / "spoken.wav", padded = dir.path() / "speech.wav";
  ASSERT_EQ(run({PRAVIK_ESPEAK, "-v", "en", "-g", "25", "-w", spoken.string(), sentence}), 0);
  ASSERT_EQ(run({PRAVIK_FFMPEG, "-hide_banner", "-loglevel", "error", "-i", spoken.string(), "-af",
                 "apad=pad_dur=1.5", "-ar", "48000", "-ac", "2", "-y", padded.string()}),
            0);

  auto windows = recording::run_recorder(recorder, {"windows"}, 60s);
  ASSERT_TRUE(windows) << windows.message();
  auto listing = recording::read_shareable(windows->out);
  ASSERT_TRUE(listing) << listing.message() << windows->out << windows->err;
  ASSERT_FALSE(listing->displays.empty());
  recording::RecordRequest req;
  req.out = dir.path() / "Recording-take.mp4";
  req.target.display = listing->displays[0].id;
  req.mic_device = "speakers.monitor";  // what plays into the null sink is what the microphone hears
  const fs::path log = dir.path() / "recorder.log";
  Take take(recorder, recording::record_arguments(req), log);
  ASSERT_TRUE(take.running());
  std::string said;
  // Armed first, as the application starts it; "go" starts the take.
  ASSERT_TRUE(take.wait_for("ready", said)) << said << read(log);
  take.send("go");
  ASSERT_TRUE(take.wait_for("started", said)) << said << read(log);
  // The player ends once the sink has played everything, the trailing quiet included.
  ASSERT_EQ(run({PRAVIK_PAPLAY, "--device=speakers", padded.string()}), 0);
  take.send("stop");
  auto stopped = take.wait_for("stopped", said);
  ASSERT_TRUE(stopped) << said << read(log);
  EXPECT_TRUE(take.reap()) << "the recorder ends after its stop";
  ASSERT_TRUE(fs::exists(req.out));

  auto demo = pravik::testing::make_demo_engine(dir.path() / "models", kResources);
  ASSERT_TRUE(demo.ok()) << demo.message();
  set_transcription_manager(demo->engine);
  TranscriptEnv env;
  env.recorder_path = [recorder]() -> Result<fs::path> { return recorder; };
  env.selected_model = [] { return std::string("pravik-demo-en"); };
  set_transcript_env(env);

  auto written = write_transcript(req.out);
  set_transcript_env({});
  set_transcription_manager({});
  ASSERT_TRUE(written.ok()) << written.message();
  const std::string text = read(*written);
  std::printf("The take's transcript:\n%s", text.c_str());
  // Every line is "[M:SS.T] " and a sentence, within the take.
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[0:0[0-9]\.[0-9]\] \S)"))) << line;
  EXPECT_GE(count, 1) << text;
  std::size_t heard = 0;
  for (const auto& w : kWords) heard += text.find(w) != std::string::npos;
  EXPECT_GE(heard, kHeardAtLeast) << text;

  auto words = read_words_text(read(words_file_path(req.out)));
  ASSERT_FALSE(words.empty()) << "words.json holds the timed words";
  for (std::size_t i = 1; i < words.size(); ++i) EXPECT_GE(words[i].start, words[i - 1].start);
  EXPECT_LE(words.back().start, 8000u);
}

}  // namespace
}  // namespace pravik::transcript
