// The cancel sequence: shortcut, capture session, cloud stream, recording, onboarding, live
// preview, tray, pill, the immediate unload, and finally the coordinator.
#include "app/dictation/cancel.h"

#include "app/audio/manager.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kTarget = log::app_target<"utils">;

void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

void cancel_current_operation(audio::AudioRecordingManager* audio,
                              transcription::TranscriptionManager* transcription, const CancelHooks& hooks) {
  log::info(kTarget, "Initiating operation cancellation...");
  call(hooks.unregister_cancel_shortcut);
  call(hooks.reset_story_session);
  call(hooks.cancel_cloud_dictation);

  bool was_recording = false;
  if (audio) {
    was_recording = audio->is_recording();
    // The manager moves its counters on first, so a readiness wait or a running stop learns of the
    // cancel, then discards the samples and closes the microphone as its mode says.
    audio->cancel_recording();
  }
  if (hooks.emit_onboarding_recording) hooks.emit_onboarding_recording(false);
  call(hooks.cancel_practice);

  call(hooks.stop_stream_worker);
  call(hooks.set_tray_idle);
  call(hooks.hide_recording_overlay);
  if (transcription) {
    // The memory held for the run the recording would have ended in goes back with it.
    transcription->release_run_memory();
    transcription->unload_if_immediate("cancellation");
  }

  if (hooks.send_coordinator_cancel && !hooks.send_coordinator_cancel(was_recording)) {
    log::warn(log::app_target<"transcription_coordinator">, "Transcription coordinator channel closed");
  }
  log::info(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace pravik::dictation
