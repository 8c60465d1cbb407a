// A recording's transcript: the recorder program extracts the sound into a WAV file in a private
// folder, long recordings are cut into chunks of about a minute at their quietest moments, each chunk
// is transcribed with the selected model while the thread's word time collector is armed, the words
// get their times and are cut into sentences, and two files are written beside the recording: the
// transcript text file and "words.json". `transcribe_recording_later` starts the thread on which the
// transcript and then the agent guide are written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/audio/speech_spans.h"
#include "app/transcript/timed_word.h"
#include "base/result.h"

namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::transcript {

namespace fs = std::filesystem;

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kMinSamples = 8000;         // half a second
inline constexpr std::size_t kOneChunkLimit = 1044800;   // 65.3 s
inline constexpr std::size_t kQuietSearchFrom = 880000;  // 55 s after the last cut
inline constexpr std::size_t kQuietSearchTo = 1040000;   // 65 s after the last cut
inline constexpr std::size_t kQuietWindow = 4800;        // 0.3 s

struct ChunkText {
  std::string text;
  std::vector<TimedWord> words;  // relative to the chunk; empty when the model gives no times
};

// What the transcript needs from outside; members left empty keep their defaults (the recorder
// program beside the executable, the settings, the speech engine of start-up).
struct TranscriptEnv {
  std::function<Result<fs::path>()> recorder_path;
  // Runs the program with the arguments, standard input from nothing, and answers its standard output.
  std::function<Result<std::string>(const fs::path& program, const std::vector<std::string>& args)>
      run_program;
  std::function<std::string()> selected_model;
  // Waits for the engine, loads the model when none is loaded, and transcribes with the collector armed.
  std::function<Result<ChunkText>(const std::string& model, std::vector<float> samples)> transcribe_chunk;
  std::function<bool()> transcribe_setting;
  // The speech in a recording's samples (by default the voice-activity detector of the settings).
  std::function<Result<std::vector<audio::SpeechSpan>>(const std::vector<float>& samples)> find_speech;
  // Starts the guide job for a recording (on the calling thread).
  std::function<void(const fs::path& recording, bool transcribe)> guide_job;
};
void set_transcript_env(TranscriptEnv env);
TranscriptEnv transcript_env();
// The speech engine the default transcriber uses.
void set_transcription_manager(std::weak_ptr<transcription::TranscriptionManager> manager);

// The chunk cuts of a recording's samples: always starting with 0.
std::vector<std::size_t> chunk_cuts(std::span<const float> samples);

// The engine's words of one chunk, or none when their times cannot be trusted: a word starting more
// than 200 ms before the one ahead of it, or the last one starting past the chunk's end plus 2 s.
std::vector<TimedWord> kept_word_times(std::vector<TimedWord> words, std::uint64_t chunk_ms);

// A line's moment nudged just past a click or mark in the same tenth of a second.
std::uint64_t line_moment(std::uint64_t t, const std::vector<std::uint64_t>& marks);

struct TranscriptText {
  std::string text;              // the lines
  std::vector<TimedWord> words;  // relative to the recording
};
// The recording's chunks: the speech joined in order, up to about a minute of it per chunk, a stretch
// longer than that cut at its quiet moments (chunk_cuts).
std::vector<std::vector<audio::SpeechSpan>> speech_chunks(const std::vector<float>& samples,
                                                          const std::vector<audio::SpeechSpan>& speech);

// Transcription, word times and sentences of the recording's speech (one span of everything keeps
// the whole recording); the times are the recording's. `marks` ascending in ms.
Result<TranscriptText> build_transcript(
    const std::vector<float>& samples, const std::vector<audio::SpeechSpan>& speech,
    const std::vector<std::uint64_t>& marks,
    const std::function<Result<ChunkText>(std::vector<float> samples)>& transcribe);

// The answer lines of the recorder's "audio": "done" succeeds; "error" fails with its message.
Status read_extractor_answer(const std::string& output);

// Writes the transcript text file and the words file beside the recording; answers the transcript
// file's path or the error text the guide job reports.
Result<fs::path> write_transcript(const fs::path& recording);

// The recording's events file when there is one ("<recording>.events.json").
std::optional<fs::path> events_file_path(const fs::path& recording);

// Starts the recording's guide job (with its transcript when the video settings ask for one) on a
// thread of its own; returns at once.
void transcribe_recording_later(const fs::path& recording);

}  // namespace pravik::transcript
