// The table of every event the native side sends to the pages, each with its payload's description
// and what it tells. The page bindings are generated from it (so a page's subscription is typed by
// the event's name), start-up fills the process-wide table from it, and a test holds it to the
// names the sources send. The records only events carry are described here from the member
// listings that write them; a payload that is a subsystem's own record names that record, which
// its owner describes from the listing its senders write through. The few fixed arrays are
// described from their positional listings.
#include "app/commands/page_events.h"

#include <utility>

#include "app/commands/event_records.h"

namespace pravik::commands {
namespace {

struct PageEvent {
  const char* name;
  TypeDesc payload;
  const char* doc;
};

// The history's entry, by the name its owner describes it under.
struct HistoryEntryName {
  static constexpr const char* kTypeName = "HistoryEntry";
};

// The records events carry, each described from the member listing that writes it
// (event_records.h); JsonValue stands for a value of any type.
void describe_event_records(TypeTable& types) {
  types.define(describe_event_record<StoryShotAdded>());
  types.define(describe_event_record<JobState>());
  types.define(describe_event_record<ScreenBox>());
  types.define(describe_event_record<PointerInside>());
  types.define(describe_event_record<ShellGo>());
  types.define(describe_event_record<WorkingNotice>());
  types.define(describe_event_record<ModelFailure>());
  types.define(describe_event_record<StoryPointer>());
  types.define(describe_event_record<StoryTextAdded>());
  types.define(describe_event_record<StoryInkMode>());
  types.define(describe_event_record<InkMode>());
  types.define(describe_event_record<BaseUrlChanged>());
  types.define(describe_event_record<KeyEventPayload>());
  types.define(describe_event_record<StreamTextEvent>());
  types.define(describe_event_record<DownloadProgress>());
  types.define(describe_event_record<DownloadRetry>());
  {
    NamedType any;
    any.key = {"JsonValue", type_hash("JsonValue")};
    any.doc = "Any JSON value: a setting's new value, whatever its type.";
    any.kind = NamedType::Kind::alias;
    types.define(std::move(any));
  }
  types.define(describe_event_words<StreamPhase>());
  types.define(describe_event_words<StreamWorkKind>());
  types.define(describe_event_record<StreamPhaseEvent>());
  types.reference("HistoryEntry");
  types.define(describe_event_record<HistoryUpdate<HistoryEntryName>>());
  types.define(describe_event_record<SettingsChanged>());
  types.define(describe_event_record<RecordingError>());
  types.define(describe_event_record<PracticePiece>());
  types.define(describe_event_record<ModelStateEvent>());
  types.define(describe_event_record<PageLogRecord>());
}

// The first entries of the table below: the events sent through emit_typed.
constexpr std::size_t kTypedEvents = 3;

// Every event, in the order the generated module lists them.
std::vector<PageEvent> page_events(TypeTable& types) {
  using namespace t;
  const TypeDesc none = unit();
  const TypeDesc model_id = string();
  auto n = [&](const char* name) { return types.reference(name); };
  return {
      // The events sent through emit_typed (kTypedEvents), in their registration order.
      {kHistoryUpdateEvent, n("HistoryUpdatePayload"), "A dictation was added, changed, deleted or pinned."},
      {kStreamTextEvent, n("StreamTextEvent"), "The live text of a streaming dictation."},
      {kStreamPhaseEvent, n("StreamPhaseEvent"), "A streaming dictation listens or works."},

      // Settings and shortcuts.
      {"settings-changed", n("SettingsChanged"), ""},
      {"theme-changed", n("Theme"), ""},
      {"post-process-base-url-changed", n("BaseUrlChanged"), ""},
      {"capture-shortcuts-changed", list(n("ShortcutChoice")), "The capture shortcuts as they are now."},
      {"secure-input-changed", n("SecureInputStatus"), ""},
      {"vakro-keys-event", n("KeyEventPayload"), "Sent only to the window that captures."},

      // The main window.
      {"shell-go", n("ShellGo"), ""},
      {"check-for-updates", none, ""},
      {"update-open", none, "The Updates page should be shown."},
      {"update-state", n("UpdateState"), ""},
      {"feedback-progress", n("FeedbackProgress"), ""},
      {"clip-added", none, "The clipboard history has a new clip."},
      {"cloud-changed", none, "The cloud minutes, engine or key changed: read the cloud state again."},
      {"video-notice", string(), "The word of a notice about a recording to show in the main window."},
      {"video-guide", n("JobState"), ""},
      {"video-still", string(), "A recording in the Recordings list has a still picture now: its path."},
      {"video-transcript", n("JobState"), ""},
      {"log://log", n("PageLogRecord"), "Sent by the shell's log service."},

      // Dictation and the pill.
      {"show-overlay", string(), "The pill shows this state (\"recording\", \"transcribing\" ...)."},
      {"hide-overlay", none, ""},
      {"pill-placed", none, ""},
      {"recording-ready", none, "The microphone is open and the recording has begun."},
      {"recording-error", one_of({string(), n("RecordingError")}),
       "The microphone failed (its message) or a dictation could not start (its reason)."},
      {"transcription-error", string(), ""},
      {"paste-error", none, ""},
      {"mic-level", list(f32()), "The microphone's band levels, 0..1, at most every 33 ms."},
      {"mic-silent", boolean(), "The microphone has heard nothing for a while (true) or hears again."},
      {"overlay-notice", string(), "The word of the notice the pill shows."},
      {"overlay-working-notice", n("WorkingNotice"), ""},
      {"overlay-model-percent", u32(), "How far the model on its way has come, while a dictation waits."},
      {"overlay-hover", n("PointerInside"), ""},
      {"story-pointer", n("StoryPointer"), ""},
      {"story-hover", n("PointerInside"), ""},
      {"story-reset", none, "A new dictation starts with no captures."},
      {"story-shot-added", n("StoryShotAdded"), ""},
      {"story-shot-removed", describe_event_tuple<StoryShotRemoved>(), "[session, shot number]"},
      {"story-text-added", n("StoryTextAdded"), ""},
      {"story-text-removed", describe_event_tuple<StoryTextRemoved>(), "[session, text id]"},
      {"story-marker", n("StoryInkMode"), ""},
      {"story-large-show", n("LargeShot"), ""},
      {"story-large-closed", none, ""},

      // The set-up's practice.
      {"onboarding-model", n("SetupModel"), ""},
      {"onboarding-shortcut-pressed", boolean(), ""},
      {"onboarding-recording", describe_event_tuple<PracticeRecording>(), "[practice token, recording]"},
      {"onboarding-mic-level", list(f32()), ""},
      {"onboarding-dictation", describe_event_tuple<PracticeDictation>(),
       "[practice token, text, pieces]; an empty text without pieces when nothing was heard."},
      {"onboarding-added", describe_event_tuple<PracticeAdded>(),
       "[practice token, what changed, the pieces now]: a practice capture was added or removed."},
      {"onboarding-cancelled", u32(), "The practice dictation of this token was cancelled."},
      {"onboarding-screenshot", string(), "The practice screenshot's file."},
      {"onboarding-copied-text", string(), ""},
      {"onboarding-annotation", string(), "The annotated picture's file."},

      // Models.
      {"model-state-changed", n("ModelStateEvent"), ""},
      {"models-updated", none, ""},
      {"model-deleted", model_id, ""},
      {"model-download-progress", n("DownloadProgress"), ""},
      {"model-download-retry", n("DownloadRetry"), "A download tries again after a failed attempt."},
      {"model-download-complete", model_id, ""},
      {"model-download-cancelled", model_id, ""},
      {"model-download-failed", n("ModelFailure"), ""},
      {"model-verification-started", model_id, ""},
      {"model-verification-completed", model_id, ""},
      {"model-extraction-started", model_id, ""},
      {"model-extraction-completed", model_id, ""},
      {"model-extraction-failed", n("ModelFailure"), ""},

      // Captures and screen recording.
      {"editor-capture", none, ""},
      {"editor-close-asked", none, ""},
      {"video-bar-state", n("BarState"), ""},
      {"video-card-open", none, ""},
      {"video-chooser-open", none, ""},
      {"video-chooser-picked", nullable(u32()), "The display picked in another chooser; null: none."},
      {"video-countdown", u32(), "The number to show; 0 ends the countdown."},
      {"video-countdown-starts", boolean(), "Whether the studio opens after the take."},
      {"video-outline", n("ScreenBox"), ""},
      {"video-ink-mode", n("InkMode"), ""},
      {"video-ink-clear", none, ""},
      {"video-studio-open", none, ""},
      {"video-studio-words", none, "The recording's words changed: read them again."},
      {"video-studio-preview", map(n("JsonValue")), "A message of the preview's player."},
      {"video-studio-progress", n("StudioExportProgress"), ""},
      {"video-studio-done", n("StudioExportDone"), ""},
      {"video-studio-error", string(), "\"cancelled\", or what went wrong."},
  };
}

}  // namespace

Status register_typed_events(EventTable& events, TypeTable& types) {
  describe_event_records(types);
  auto all = page_events(types);
  for (std::size_t i = 0; i < kTypedEvents; ++i) {
    if (auto s = events.add(all[i].name, std::move(all[i].payload), all[i].doc); !s) return s;
  }
  return {};
}

Status register_page_events(EventTable& events, TypeTable& types) {
  if (auto s = register_typed_events(events, types); !s) return s;
  auto all = page_events(types);
  for (std::size_t i = kTypedEvents; i < all.size(); ++i) {
    if (auto s = events.add(all[i].name, std::move(all[i].payload), all[i].doc); !s) return s;
  }
  return {};
}

}  // namespace pravik::commands
