// The readiness wait and the recording signals. The wait holds no lock between its steps; the
// recording-number checks make a late report harmless.
#include "app/audio/readiness.h"

#include "app/audio/feedback.h"
#include "app/commands/event_records.h"
#include "app/commands/events.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kActions = log::app_target<"actions">;
}

void emit_recording_ready(const AudioContext& ctx) {
  ctx.emit<commands::ev::RecordingReady>("recording_overlay");
}

void emit_onboarding_recording(const AudioContext& ctx, bool recording, std::optional<bool> held) {
  const uint32_t marker = ctx.onboarding_dictation_marker ? ctx.onboarding_dictation_marker() : 0;
  const uint32_t practice = ctx.onboarding_practice_number ? ctx.onboarding_practice_number() : 0;
  if (marker == 0 || marker != practice) return;
  ctx.emit<commands::ev::OnboardingRecording>("main", commands::PracticeRecording{marker, recording, held});
}

void emit_stream_phase(const AudioContext& ctx, bool polishing) {
  using commands::StreamWorkKind;
  ctx.emit<commands::ev::StreamPhase>(
      "", commands::StreamPhaseEvent{commands::StreamPhase::working,
                                     polishing ? StreamWorkKind::polishing : StreamWorkKind::transcribing});
}

void play_dictation_sound(const AudioContext& ctx, bool stop,
                          std::optional<platform::audio::DeviceId> recording_input) {
  auto s = ctx.settings.load();
  if (!s.audio_feedback) return;
  if (ctx.video_phase && ctx.video_phase() >= 2) return;
  auto path =
      audio::sound_file_path(ctx.resolve_resource, ctx.app_data_dir, sound_theme_word(s.sound_theme), stop);
  if (!path) return;
  audio::PlaybackOptions opts{s.audio_feedback_volume, s.selected_output_device, {}, recording_input};
  if (stop)
    audio::play_sound_detached(ctx.shared_host(), opts, *path);
  else
    audio::play_sound_blocking(ctx.audio_host(), opts, *path);
}

std::optional<std::thread> wait_for_microphone(Channel<Unit>::Receiver first_samples,
                                               std::shared_ptr<AudioRecordingManager> manager,
                                               uint64_t recording_number) {
  return try_start_thread("the microphone's readiness", [rx = std::move(first_samples),
                                                         manager = std::move(manager),
                                                         recording_number]() mutable {
    auto got = rx.recv();
    if (!got) {
      log::debug(kActions, "Microphone readiness wait ended without receiving samples");
      return;
    }
    if (manager->current_recording_number() != recording_number) {
      log::debug(kActions, "Microphone became ready for an inactive recording");
      return;
    }
    log::debug(kActions, "Microphone is receiving samples; recording is ready");
    const auto& ctx = manager->context();
    if (ctx.overlay_enabled && ctx.overlay_enabled()) emit_recording_ready(ctx);
    emit_onboarding_recording(ctx, true);
    if (manager->current_recording_number() == recording_number)
      play_dictation_sound(ctx, false, manager->recording_device());
    if (manager->current_recording_number() == recording_number && ctx.settings.load().mute_while_recording)
      manager->apply_mute();
  });
}

}  // namespace pravik::audio
