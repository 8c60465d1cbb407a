// Transcribing a history entry again from its WAV file with the model selected now, then replacing
// the entry's texts in place. The engine is reached through RetryHooks, so the retry runs (and is
// tested) without the rest of the dictation pipeline; the language-model tidy is the pipeline's and
// plugs in through the post_process slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_manager.h"
#include "base/result.h"

namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::history {

// What the text step of a dictation gives: the final text, the tidied text and the prompt it used.
struct PostProcessed {
  std::string final_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};

struct RetryHooks {
  // Starts loading the selected model and returns at once.
  std::function<void()> initiate_model_load;
  // Turns 16 kHz mono samples into the transcript; blocks while the engine works.
  std::function<Result<std::string>(std::vector<float> samples)> transcribe_samples;
  // Script conversion and, when `tidy` is asked for and configured, the language-model tidy. Unset:
  // the transcript stays as it is and there is no tidied text.
  std::function<PostProcessed(const std::string& transcript, bool tidy)> post_process;
};

// The hooks over the application's transcription manager; the post-processing slot is the one set
// with set_retry_post_process (none until the dictation pipeline sets it).
RetryHooks retry_hooks(transcription::TranscriptionManager& tm);
void set_retry_post_process(std::function<PostProcessed(const std::string& transcript, bool tidy)> fn);

// A history entry with the samples of its WAV file, read as every retry reads them: the file only
// as a bare name inside the recordings folder, whatever the row says, and an empty one refused.
struct EntryAudio {
  HistoryEntry entry;
  std::vector<float> samples;
};
Result<EntryAudio> read_entry_audio(HistoryManager& history, std::int64_t id);

// The page command's work; answers nothing, the new texts reach the pages as "updated".
Status retry_history_entry_transcription(HistoryManager& history, std::int64_t id, const RetryHooks& hooks);

}  // namespace pravik::history
