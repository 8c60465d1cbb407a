// A recording's transcript (see transcript.h): the sound extracted by the recorder into a private
// folder (mkdtemp, mode 0700) with a time limit, the cuts at quiet moments, each chunk transcribed
// with its word times, and the two files written beside the recording.
#include "app/transcript/transcript.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/audio/wav_reader.h"
#include "app/recording/recorder_program.h"
#include "app/recording/store.h"
#include "app/recording/video_settings.h"
#include "app/settings/settings.h"
#include "app/studio/state.h"
#include "app/transcript/events.h"
#include "app/transcript/guide.h"
#include "app/transcript/sentences.h"
#include "app/transcript/words.h"
#include "app/transcription/transcription_manager.h"
#include "app/transcription/word_times.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::transcript {

namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::video::transcript">;
// The sound extraction of a long recording is bounded, so a stuck recorder never holds the job.
constexpr std::chrono::minutes kExtractLimit{30};
constexpr std::chrono::seconds kIdleWaitLimit{600};

std::mutex& env_lock() {
  static std::mutex m;
  return m;
}
TranscriptEnv& env_slot() {
  static TranscriptEnv e;
  return e;
}
std::weak_ptr<transcription::TranscriptionManager>& manager_slot() {
  static std::weak_ptr<transcription::TranscriptionManager> m;
  return m;
}

Result<ChunkText> engine_transcribe(const std::string& model, std::vector<float> samples) {
  std::shared_ptr<transcription::TranscriptionManager> tm;
  {
    std::lock_guard g(env_lock());
    tm = manager_slot().lock();
  }
  if (!tm) return make_error("The speech engine is not running");
  const auto until = std::chrono::steady_clock::now() + kIdleWaitLimit;
  while (!tm->is_idle() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!tm->is_loaded_or_loading()) {
    if (auto st = tm->load_model(model); !st) return st.error();
  }
  transcription::arm_word_time_collector();
  auto text = tm->transcribe_samples(std::move(samples));
  auto collected = transcription::take_word_time_collector();
  if (!text) return text.error();
  ChunkText out{std::move(*text), {}};
  for (auto& w : collected) out.words.push_back({std::move(w.text), w.start_ms, w.end_ms});
  return out;
}

TranscriptEnv with_defaults(TranscriptEnv e) {
  if (!e.recorder_path) e.recorder_path = [] { return recording::screen_recorder_path(); };
  if (!e.run_program)
    e.run_program = [](const fs::path& program, const std::vector<std::string>& args) -> Result<std::string> {
      auto run = recording::run_recorder(program, args, kExtractLimit);
      if (!run) return make_error("Could not run the audio extractor: " + run.message());
      return run->out;
    };
  if (!e.selected_model) e.selected_model = [] { return settings::load_settings().selected_model; };
  if (!e.transcribe_chunk) e.transcribe_chunk = engine_transcribe;
  if (!e.transcribe_setting)
    e.transcribe_setting = [] { return recording::video_settings_store().load().transcribe; };
  if (!e.find_speech)
    e.find_speech = [](const std::vector<float>& samples) { return audio::find_speech_as_set(samples); };
  if (!e.guide_job)
    e.guide_job = [](const fs::path& rec, bool transcribe) { write_agent_guide(rec, transcribe); };
  return e;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// A folder only this user can enter (mkdtemp makes it 0700), under the runtime folder when there
// is one: the shared temporary folder's predictable names could be taken over by another user.
Result<fs::path> private_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::path base =
      runtime && *runtime && fs::is_directory(runtime, ec) ? fs::path(runtime) : fs::path(g_get_tmp_dir());
  std::string templ = (base / "pravik-transcribe-XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    return make_error(std::string("Could not make a folder for the sound: ") + std::strerror(errno));
  return fs::path(templ);
}

std::string wav_name() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "brindlewave-transcribe-%d-%02d%02d%02d%09ld.wav", int(::getpid()),
                local.tm_hour, local.tm_min, local.tm_sec, long(ts.tv_nsec));
  return buf;
}

// Unlinking never follows a link; the folder goes only when it is empty.
void remove_private(const fs::path& folder, const fs::path& wav) {
  ::unlink(wav.c_str());
  ::unlink((wav.string() + ".part").c_str());
  ::rmdir(folder.c_str());
}

}  // namespace

void set_transcript_env(TranscriptEnv env) {
  std::lock_guard g(env_lock());
  env_slot() = with_defaults(std::move(env));
}

TranscriptEnv transcript_env() {
  std::lock_guard g(env_lock());
  if (!env_slot().recorder_path) env_slot() = with_defaults(std::move(env_slot()));
  return env_slot();
}

void set_transcription_manager(std::weak_ptr<transcription::TranscriptionManager> manager) {
  std::lock_guard g(env_lock());
  manager_slot() = std::move(manager);
}

std::vector<std::size_t> chunk_cuts(std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<std::size_t> cuts{0};
  std::size_t c = 0;
  while (c + kOneChunkLimit < n) {
    auto sq = [&](std::size_t i) { return double(x[i] * x[i]); };
    const std::size_t w0 = c + kQuietSearchFrom;
    double energy = 0;
    for (std::size_t i = w0; i < w0 + kQuietWindow; ++i) energy += sq(i);
    double best = energy;
    std::size_t best_at = w0;
    for (std::size_t w = w0 + 1; w <= c + kQuietSearchTo; ++w) {
      energy += sq(w + kQuietWindow - 1) - sq(w - 1);
      if (energy < best) best = energy, best_at = w;
    }
    cuts.push_back(best_at);
    c = best_at;
  }
  return cuts;
}

std::vector<TimedWord> kept_word_times(std::vector<TimedWord> words, std::uint64_t chunk_ms) {
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i].start + 200 < words[i - 1].start) return {};
  if (!words.empty() && words.back().start > chunk_ms + 2000) return {};
  return words;
}

std::uint64_t line_moment(std::uint64_t t, const std::vector<std::uint64_t>& marks) {
  const std::uint64_t floor = t / 100 * 100;
  for (std::uint64_t m : marks)
    if (m > floor && m <= t) return floor + 100;
  return t;
}

std::vector<std::vector<audio::SpeechSpan>> speech_chunks(const std::vector<float>& samples,
                                                          const std::vector<audio::SpeechSpan>& speech) {
  std::vector<std::vector<audio::SpeechSpan>> chunks;
  std::size_t length = 0;
  auto add = [&](audio::SpeechSpan piece) {
    const std::size_t n = piece.to - piece.from;
    if (chunks.empty() || length + n > kOneChunkLimit) {
      chunks.emplace_back();
      length = 0;
    }
    chunks.back().push_back(piece);
    length += n;
  };
  for (auto span : speech) {
    span.to = std::min(span.to, samples.size());
    if (span.to <= span.from) continue;
    const auto cuts = chunk_cuts(std::span<const float>(samples).subspan(span.from, span.to - span.from));
    for (std::size_t k = 0; k < cuts.size(); ++k)
      add({span.from + cuts[k], k + 1 < cuts.size() ? span.from + cuts[k + 1] : span.to});
  }
  return chunks;
}

Result<TranscriptText> build_transcript(
    const std::vector<float>& samples, const std::vector<audio::SpeechSpan>& speech,
    const std::vector<std::uint64_t>& marks,
    const std::function<Result<ChunkText>(std::vector<float>)>& transcribe) {
  TranscriptText out;
  for (const auto& pieces : speech_chunks(samples, speech)) {
    auto joined = audio::join_speech(samples, pieces);
    if (joined.samples.size() < kMinSamples) continue;
    const std::uint64_t length = joined.samples.size() / 16;
    const std::uint64_t from_ms = pieces.front().from / 16, to_ms = pieces.back().to / 16;
    auto chunk = transcribe(std::move(joined.samples));
    if (!chunk) return chunk.error();
    // The engine's times are of the joined speech; the transcript's are the recording's.
    auto timed = kept_word_times(std::move(chunk->words), length);
    for (auto& w : timed) {
      const std::uint64_t start = joined.file_ms(w.start);
      if (w.end) w.end = std::max(start, joined.file_ms(*w.end));
      w.start = start;
    }
    std::vector<std::uint64_t> own;
    for (std::uint64_t m : marks)
      if (m >= from_ms && m < to_ms) own.push_back(m);
    auto words = transcription::split_words(chunk->text);
    std::vector<Sentence> sentences;
    if (words.empty()) {
      continue;
    } else if (timed.empty()) {
      std::string line;
      for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
      sentences.push_back({line, from_ms});
    } else {
      auto aligned = align_words(words, timed);
      sentences = cut_sentences(words, aligned, own);
      for (std::size_t i = 0; i < words.size(); ++i) {
        TimedWord w{words[i], aligned[i].start, std::nullopt};
        if (aligned[i].end) w.end = *aligned[i].end;
        out.words.push_back(std::move(w));
      }
    }
    for (const auto& s : sentences) out.text += transcript_line(line_moment(s.start, marks), s.text);
  }
  if (blank(out.text)) return make_error("nothing was said");
  return out;
}

Status read_extractor_answer(const std::string& output) {
  std::string text = studio::collect_path_text(output);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto e = j.find("event");
      if (e != j.end() && e->is_string()) {
        if (*e == "done") return {};
        if (*e == "error") {
          auto m = j.find("message");
          return make_error(m != j.end() && m->is_string() ? m->get<std::string>() : "unreadable sound");
        }
      }
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return make_error("the audio extractor said nothing");
}

std::optional<fs::path> events_file_path(const fs::path& recording) {
  fs::path p = recording.string() + ".events.json";
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

Result<fs::path> write_transcript(const fs::path& recording) {
  const TranscriptEnv env = transcript_env();
  auto program = env.recorder_path();
  if (!program) return program.error();
  auto folder = private_folder();
  if (!folder) return folder.error();
  const fs::path wav = *folder / wav_name();
  Result<std::vector<float>> samples = make_error("");
  {
    auto out = env.run_program(*program, {"audio", "--in", recording.string(), "--out", wav.string()});
    if (!out) {
      samples = out.error();
    } else if (auto answer = read_extractor_answer(*out); !answer) {
      samples = answer.error();
    } else {
      samples = audio::read_wav_samples(wav);
    }
  }
  remove_private(*folder, wav);
  if (!samples) return samples.error();
  if (samples->size() < kMinSamples) return make_error("under half a second of sound");

  std::vector<std::uint64_t> marks;
  if (auto events = events_file_path(recording)) {
    if (auto bytes = studio::read_small_file(*events))
      if (auto parsed = read_events_file(*bytes)) marks = transcript_moments(*parsed);
  }
  const std::string model = env.selected_model();
  if (model.empty()) return make_error("no transcription model selected");
  // The model hears the speech alone: long silence makes it miss words and invent others.
  auto speech = env.find_speech(*samples);
  if (!speech) {
    log::warn(kTarget, "The speech of {} could not be found ({}); the whole sound is transcribed.",
              recording.string(), speech.message());
    speech = std::vector<audio::SpeechSpan>{{0, samples->size()}};
  }
  auto built = build_transcript(*samples, *speech, marks, [&](std::vector<float> chunk) {
    return env.transcribe_chunk(model, std::move(chunk));
  });
  if (!built) return built.error();

  const fs::path target = recording::transcript_path(recording);
  if (auto st = write_file_atomically(target, built->text); !st) return st.error();
  if (!built->words.empty()) {
    std::error_code ec;
    fs::create_directories(studio::media_dir(recording), ec);
    Status st = ec ? make_error(ec.message())
                   : write_file_atomically(words_file_path(recording), words_file_text(built->words));
    if (!st) log::warn(kTarget, "The words' times were not kept: {}", st.message());
  }
  return target;
}

void transcribe_recording_later(const fs::path& recording) {
  const TranscriptEnv env = transcript_env();
  const bool transcribe = env.transcribe_setting();
  if (transcribe) studio::mark_transcribing(recording.string(), true);
  if (!try_detach_thread("a recording's transcript",
                         [job = env.guide_job, recording, transcribe] { job(recording, transcribe); })) {
    // Without a thread there is no job to take the recording off the list again.
    log::warn(kTarget, "No transcript or guide for {}: the worker could not start", recording.string());
    if (transcribe) studio::mark_transcribing(recording.string(), false);
  }
}

}  // namespace pravik::transcript
