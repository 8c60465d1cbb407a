// Stops whatever dictation work is in progress and returns every visible piece of the application
// to idle. Called by the cancel shortcut, the tray menu, a second launch with --cancel and the page
// command. The pieces owned by other subsystems are reached through CancelHooks, so a subsystem
// that is not running simply leaves its hook empty.
#pragma once

#include <functional>

namespace pravik::audio {
class AudioRecordingManager;
}
namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::dictation {

struct CancelHooks {
  std::function<void()> unregister_cancel_shortcut;
  std::function<void()> reset_story_session;
  std::function<void()> cancel_cloud_dictation;
  std::function<void(bool)> emit_onboarding_recording;
  // Clears the practice-dictation tokens and tells the open onboarding step when it was cancelled.
  std::function<void()> cancel_practice;
  std::function<void()> stop_stream_worker;
  std::function<void()> set_tray_idle;
  std::function<void()> hide_recording_overlay;
  // Sends the coordinator's Cancel message; false when its channel is closed. Empty when there is
  // no coordinator.
  std::function<bool(bool was_recording)> send_coordinator_cancel;
};

void cancel_current_operation(audio::AudioRecordingManager* audio,
                              transcription::TranscriptionManager* transcription, const CancelHooks& hooks);

}  // namespace pravik::dictation
