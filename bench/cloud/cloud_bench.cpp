// From the stop message (the release of the dictation key) to the final text of a cloud dictation,
// with five seconds of audio already streamed, against a local TLS streaming server that answers
// the close request at once. Prints the median and the worst of the runs; the server's own work and
// the loopback round trips are in the figure, so the program's share is at most that.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/cloud/cloud_server.h"
#include "app/cloud/dictation.h"
#include "app/cloud/engine.h"
#include "app/cloud/env.h"
#include "app/cloud/key.h"
#include "support/temp_dir.h"

using namespace pravik::cloud;
using clock_type = std::chrono::steady_clock;

int main() {
  pravik::testing::TempDir dir("cloud-bench");
  if (!testing::make_test_certificate(dir.path())) {
    std::fprintf(stderr, "openssl could not make the test certificate\n");
    return 1;
  }
  testing::CloudServer server(dir.path());
  server.on_http([](const testing::Recorded& r) {
    return testing::Reply{r.headers.count("upgrade") ? 101 : 200, ""};
  });
  server.on_stream(testing::answering_stream({"The quick brown fox jumps over the lazy dog."}));
  CloudEnv env;
  env.data_dir = [&]() -> std::optional<std::filesystem::path> { return dir.path(); };
  env.speech_server = server.https();
  env.extra_trust_file = dir.path() / "cert.pem";
  install_cloud_env(env);
  set_cached_key("bench-key");
  if (!write_engine(SpeechEngine::deepgram)) return 1;

  std::vector<float> recording(16000 * 5);
  for (size_t i = 0; i < recording.size(); ++i) recording[i] = 0.1f * std::sin(float(i) * 0.05f);
  std::vector<double> ms;
  for (int run = 0; run < 30; ++run) {
    if (!cloud_dictation_start(SetupPractice::none)) return 1;
    for (size_t i = 0; i < recording.size(); i += 480)
      feed_cloud_audio(
          std::span<const float>(recording).subspan(i, std::min<size_t>(480, recording.size() - i)));
    // The stream is open and the audio on the wire before the key is let go, as in a dictation.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto t0 = clock_type::now();
    auto r = cloud_release(recording, SetupPractice::none);
    const auto t1 = clock_type::now();
    if (r.kind != ReleaseResult::Kind::text) {
      std::fprintf(stderr, "run %d gave no text: %s\n", run, r.text.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("cloud release to final text (5 s of audio streamed, local TLS server answering at once):\n");
  std::printf("  median %.2f ms, fastest %.2f ms, slowest %.2f ms over %zu runs\n", ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
  return 0;
}
