// The retry of a history entry's transcription: read its WAV, transcribe on a worker thread of its
// own (the engine may be busy with a dictation), run the text step, replace the texts.
#include "app/history/retry.h"

#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "app/audio/wav_reader.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::history {
namespace {

std::mutex g_post_mutex;
std::function<PostProcessed(const std::string&, bool)> g_post_process;

}  // namespace

void set_retry_post_process(std::function<PostProcessed(const std::string& transcript, bool tidy)> fn) {
  std::lock_guard lock(g_post_mutex);
  g_post_process = std::move(fn);
}

RetryHooks retry_hooks(transcription::TranscriptionManager& tm) {
  RetryHooks hooks;
  hooks.initiate_model_load = [&tm] { tm.initiate_model_load(); };
  hooks.transcribe_samples = [&tm](std::vector<float> samples) {
    return tm.transcribe_samples(std::move(samples));
  };
  std::lock_guard lock(g_post_mutex);
  hooks.post_process = g_post_process;
  return hooks;
}

Result<EntryAudio> read_entry_audio(HistoryManager& history, std::int64_t id) {
  auto entry = history.get_history_entry(id);
  if (!entry) return entry.error();
  if (!*entry) return make_error("History entry " + std::to_string(id) + " not found");
  auto path = history.get_audio_file_path((*entry)->file_name);
  if (!path) return make_error("Failed to load audio: " + path.message());
  auto samples = audio::read_wav_samples(*path);
  if (!samples) return make_error("Failed to load audio: " + samples.message());
  if (samples->empty()) return make_error("Recording has no audio samples");
  return EntryAudio{std::move(**entry), std::move(*samples)};
}

Status retry_history_entry_transcription(HistoryManager& history, std::int64_t id, const RetryHooks& hooks) {
  auto read = read_entry_audio(history, id);
  if (!read) return read.error();
  auto& [entry, samples] = *read;
  if (!hooks.transcribe_samples)
    return make_error("Transcription task panicked: no speech engine is available");

  if (hooks.initiate_model_load) hooks.initiate_model_load();

  // The transcription runs on a thread of its own so that a failure inside it comes back as an
  // answer, whatever it was.
  std::packaged_task<Result<std::string>()> task(
      [&hooks, s = std::move(samples)]() mutable { return hooks.transcribe_samples(std::move(s)); });
  auto done = task.get_future();
  std::optional<std::thread> started = try_start_thread("the retried transcription", std::move(task));
  if (!started)
    return make_error("The recording could not be transcribed again: the system refused a thread");
  std::thread worker = std::move(*started);
  Result<std::string> text = make_error("");
  try {
    text = done.get();
  } catch (...) {
    worker.join();
    return make_error("Transcription task panicked: " +
                      transcription::panic_message(std::current_exception()));
  }
  worker.join();
  if (!text) return text.error();
  if (text->empty()) return make_error("Recording contains no speech");

  PostProcessed post{*text, std::nullopt, std::nullopt};
  if (hooks.post_process) post = hooks.post_process(*text, entry.post_process_requested);

  auto updated = history.update_history_transcription(id, *text, std::move(post.post_processed_text),
                                                      std::move(post.post_process_prompt));
  if (!updated) return updated.error();
  return {};
}

}  // namespace pravik::history
