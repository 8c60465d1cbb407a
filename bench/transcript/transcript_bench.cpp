// Transcript and guide of a 60 s recording with the demo model: prints the time of each step (the
// video's making is not counted). The aim is the whole job under 20 s with all cores.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/audio/wav_reader.h"
#include "app/models/model_manager.h"
#include "app/transcript/guide.h"
#include "app/transcript/transcript.h"
#include "app/transcription/transcription_manager.h"
#include "support/demo_engine.h"

namespace fs = std::filesystem;
using namespace pravik;

namespace {
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "pravik-bench-transcript-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path dir = templ;
  const fs::path resources = fs::path(PRAVIK_SOURCE_DIR) / "resources";
  const fs::path video = dir / "take.mp4";
  // The sample sentence over and over, with quiet after it up to 60 s.
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=navy:s=1280x720:r=30:d=60 "
      "-stream_loop 11 -i '" +
      (resources / "samples" / "sample-en.wav").string() +
      "' -filter_complex '[1:a]apad=whole_dur=60[a]' -map 0:v -map '[a]' -c:v libx264 -preset "
      "veryfast -pix_fmt yuv420p -c:a aac -t 60 '" +
      video.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the video with ffmpeg\n");
    return 1;
  }

  auto demo = pravik::testing::make_demo_engine(dir / "models", resources);
  if (!demo) return 1;
  auto tm = demo->engine;
  transcript::set_transcription_manager(tm);

  // The steps apart, each timed.
  const auto all = std::chrono::steady_clock::now();
  auto t = std::chrono::steady_clock::now();
  const fs::path wav = dir / "sound.wav";
  const std::string extract = std::string("'") + PRAVIK_SCREEN_RECORDER + "' audio --in '" + video.string() +
                              "' --out '" + wav.string() + "' > /dev/null";
  if (std::system(extract.c_str()) != 0) return 1;
  std::printf("sound extraction      %7.2f s\n", since(t));
  t = std::chrono::steady_clock::now();
  auto samples = audio::read_wav_samples(wav);
  if (!samples) return 1;
  std::printf("WAV reading           %7.2f s (%zu samples)\n", since(t), samples->size());
  t = std::chrono::steady_clock::now();
  auto cuts = transcript::chunk_cuts(*samples);
  std::printf("quiet cuts            %7.3f s (%zu chunks)\n", since(t), cuts.size());
  t = std::chrono::steady_clock::now();
  if (auto st = tm->load_model("pravik-demo-en"); !st) return 1;
  std::printf("model load            %7.2f s\n", since(t));
  std::printf("(steps apart          %7.2f s)\n\n", since(all));

  // The job as the application runs it.
  transcript::TranscriptEnv env;
  env.recorder_path = []() -> Result<fs::path> { return fs::path(PRAVIK_SCREEN_RECORDER); };
  env.selected_model = [] { return std::string("pravik-demo-en"); };
  transcript::set_transcript_env(env);
  t = std::chrono::steady_clock::now();
  auto written = transcript::write_transcript(video);
  if (!written) {
    std::fprintf(stderr, "transcript failed: %s\n", written.message().c_str());
    return 1;
  }
  const double transcript_s = since(t);
  std::printf("transcript (whole)    %7.2f s\n", transcript_s);
  t = std::chrono::steady_clock::now();
  transcript::write_agent_guide(video, false);
  const double guide_s = since(t);
  std::printf("guide writer          %7.2f s\n", guide_s);
  std::printf("job total             %7.2f s (aim: under 20 s)\n", transcript_s + guide_s);
  fs::remove_all(dir);
  return 0;
}
