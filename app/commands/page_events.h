// The table of every event the native side sends to the pages: each row names the event's tag, its
// name on the wire, the C++ type of its payload and what it tells. Senders go through
// `emit<ev::Tag>(payload)` (or build a `PageEvent` with `page_event<ev::Tag>(payload)` for a hook),
// so a payload of the wrong type does not compile and no event is sent by a name alone. Start-up
// fills the process-wide event table from the same rows (page_events.cpp), and the page-bindings
// generator writes the pages' event types from it, each payload described from its C++ type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/commands/event_records.h"
#include "app/commands/events.h"

// The subsystems' own records that events carry. Their owners define them above this layer; a row
// names them by their page name (kOwnedName below), checked against the record's own `kName` where
// an event is built.
namespace pravik::history {
struct HistoryEntry;
}
namespace pravik::settings {
enum class Theme;
}
namespace pravik::shortcuts {
struct ShortcutChoice;
struct SecureInputStatus;
}  // namespace pravik::shortcuts
namespace pravik::updates {
struct UpdateState;
}
namespace pravik::feedback {
struct FeedbackProgress;
}
namespace pravik::capture {
struct LargeShot;
}
namespace pravik::models {
struct SetupModel;
}
namespace pravik::recording {
struct BarState;
}
namespace pravik::studio {
struct StudioExportProgress;
struct StudioExportDone;
}  // namespace pravik::studio

namespace pravik::commands {

// The payload of an event that carries nothing (null on the wire).
struct Nothing {};

// A message of the studio's preview player, passed on as it came.
using PlayerMessage = std::map<std::string, Json>;
using HistoryUpdatePayload = HistoryUpdate<history::HistoryEntry>;
// A microphone's band levels, 0..1.
using BandLevels = std::vector<float>;
using ModelId = std::string;
// The microphone's message, or why a dictation could not start.
using RecordingFailure = std::variant<std::string, RecordingError>;

// The page name of a subsystem's record that an event carries; none for every other type.
template <class T>
inline constexpr const char* kOwnedName = nullptr;
#define PRAVIK_OWNED_RECORD(T, name) \
  template <>                        \
  inline constexpr const char* kOwnedName<T> = name;
PRAVIK_OWNED_RECORD(HistoryUpdatePayload, "HistoryUpdatePayload")
PRAVIK_OWNED_RECORD(settings::Theme, "Theme")
PRAVIK_OWNED_RECORD(shortcuts::ShortcutChoice, "ShortcutChoice")
PRAVIK_OWNED_RECORD(shortcuts::SecureInputStatus, "SecureInputStatus")
PRAVIK_OWNED_RECORD(updates::UpdateState, "UpdateState")
PRAVIK_OWNED_RECORD(feedback::FeedbackProgress, "FeedbackProgress")
PRAVIK_OWNED_RECORD(capture::LargeShot, "LargeShot")
PRAVIK_OWNED_RECORD(models::SetupModel, "SetupModel")
PRAVIK_OWNED_RECORD(recording::BarState, "BarState")
PRAVIK_OWNED_RECORD(studio::StudioExportProgress, "StudioExportProgress")
PRAVIK_OWNED_RECORD(studio::StudioExportDone, "StudioExportDone")
#undef PRAVIK_OWNED_RECORD

// Every event, in the order the generated module lists them: X(tag, name, payload type, what it tells).
// The first three rows (kTypedEvents) are registered first, in this order.
#define PRAVIK_PAGE_EVENTS(X)                                                                             \
  X(HistoryUpdated, "history-update-payload", HistoryUpdatePayload,                                       \
    "A dictation was added, changed, deleted or pinned.")                                                 \
  X(StreamText, "stream-text-event", StreamTextEvent, "The live text of a streaming dictation.")          \
  X(StreamPhase, "stream-phase-event", StreamPhaseEvent, "A streaming dictation listens or works.")       \
  /* Settings and shortcuts. */                                                                           \
  X(SettingsChanged, "settings-changed", SettingsChanged, "")                                             \
  X(ThemeChanged, "theme-changed", settings::Theme, "")                                                   \
  X(PostProcessBaseUrlChanged, "post-process-base-url-changed", BaseUrlChanged, "")                       \
  X(CaptureShortcutsChanged, "capture-shortcuts-changed", std::vector<shortcuts::ShortcutChoice>,         \
    "The capture shortcuts as they are now.")                                                             \
  X(SecureInputChanged, "secure-input-changed", shortcuts::SecureInputStatus, "")                         \
  X(VakroKeys, "vakro-keys-event", KeyEventPayload, "Sent only to the window that captures.")             \
  /* The main window. */                                                                                  \
  X(ShellGo, "shell-go", ShellGo, "")                                                                     \
  X(CheckForUpdates, "check-for-updates", Nothing, "")                                                    \
  X(UpdateOpen, "update-open", Nothing, "The Updates page should be shown.")                              \
  X(UpdateState, "update-state", updates::UpdateState, "")                                                \
  X(FeedbackProgress, "feedback-progress", feedback::FeedbackProgress, "")                                \
  X(ClipAdded, "clip-added", Nothing, "The clipboard history has a new clip.")                            \
  X(CloudChanged, "cloud-changed", Nothing,                                                               \
    "The cloud minutes, engine or key changed: read the cloud state again.")                              \
  X(VideoNotice, "video-notice", std::string,                                                             \
    "The word of a notice about a recording to show in the main window.")                                 \
  X(VideoGuide, "video-guide", JobState, "")                                                              \
  X(VideoStill, "video-still", std::string,                                                               \
    "A recording in the Recordings list has a still picture now: its path.")                              \
  X(VideoTranscript, "video-transcript", JobState, "")                                                    \
  X(Log, "log://log", PageLogRecord, "Sent by the shell's log service.")                                  \
  /* Dictation and the pill. */                                                                           \
  X(ShowOverlay, "show-overlay", std::string,                                                             \
    "The pill shows this state (\"recording\", \"transcribing\" ...).")                                   \
  X(HideOverlay, "hide-overlay", Nothing, "")                                                             \
  X(PillPlaced, "pill-placed", Nothing, "")                                                               \
  X(RecordingReady, "recording-ready", Nothing, "The microphone is open and the recording has begun.")    \
  X(RecordingFailed, "recording-error", RecordingFailure,                                                 \
    "The microphone failed (its message) or a dictation could not start (its reason).")                   \
  X(TranscriptionError, "transcription-error", std::string, "")                                           \
  X(PasteError, "paste-error", Nothing, "")                                                               \
  X(MicLevel, "mic-level", BandLevels, "The microphone's band levels, 0..1, at most every 33 ms.")        \
  X(MicSilent, "mic-silent", bool, "The microphone has heard nothing for a while (true) or hears again.") \
  X(OverlayNotice, "overlay-notice", std::string, "The word of the notice the pill shows.")               \
  X(OverlayWorkingNotice, "overlay-working-notice", WorkingNotice, "")                                    \
  X(OverlayModelPercent, "overlay-model-percent", std::uint32_t,                                          \
    "How far the model on its way has come, while a dictation waits.")                                    \
  X(OverlayHover, "overlay-hover", PointerInside, "")                                                     \
  X(StoryPointerMoved, "story-pointer", StoryPointer, "")                                                 \
  X(StoryHover, "story-hover", PointerInside, "")                                                         \
  X(StoryReset, "story-reset", Nothing, "A new dictation starts with no captures.")                       \
  X(StoryShotAdded, "story-shot-added", StoryShotAdded, "")                                               \
  X(StoryShotRemoved, "story-shot-removed", StoryShotRemoved, "[session, shot number]")                   \
  X(StoryTextAdded, "story-text-added", StoryTextAdded, "")                                               \
  X(StoryTextRemoved, "story-text-removed", StoryTextRemoved, "[session, text id]")                       \
  X(StoryMarker, "story-marker", StoryInkMode, "")                                                        \
  X(StoryLargeShow, "story-large-show", capture::LargeShot, "")                                           \
  X(StoryLargeClosed, "story-large-closed", Nothing, "")                                                  \
  /* The set-up's practice. */                                                                            \
  X(OnboardingModel, "onboarding-model", models::SetupModel, "")                                          \
  X(OnboardingShortcutPressed, "onboarding-shortcut-pressed", bool, "")                                   \
  X(OnboardingRecording, "onboarding-recording", PracticeRecording, "[practice token, recording, held]")  \
  X(OnboardingMicLevel, "onboarding-mic-level", BandLevels, "")                                           \
  X(OnboardingDictation, "onboarding-dictation", PracticeDictation,                                       \
    "[practice token, text, pieces]; an empty text without pieces when nothing was heard.")               \
  X(OnboardingAdded, "onboarding-added", PracticeAdded,                                                   \
    "[practice token, what changed, the pieces now]: a practice capture was added or removed.")           \
  X(OnboardingCancelled, "onboarding-cancelled", std::uint32_t,                                           \
    "The practice dictation of this token was cancelled.")                                                \
  X(OnboardingScreenshot, "onboarding-screenshot", std::string, "The practice screenshot's file.")        \
  X(OnboardingCopiedText, "onboarding-copied-text", std::string, "")                                      \
  X(OnboardingAnnotation, "onboarding-annotation", std::string, "The annotated picture's file.")          \
  /* Models. */                                                                                           \
  X(ModelStateChanged, "model-state-changed", ModelStateEvent, "")                                        \
  X(ModelsUpdated, "models-updated", Nothing, "")                                                         \
  X(ModelDeleted, "model-deleted", ModelId, "")                                                           \
  X(ModelDownloadProgress, "model-download-progress", DownloadProgress, "")                               \
  X(ModelDownloadRetry, "model-download-retry", DownloadRetry,                                            \
    "A download tries again after a failed attempt.")                                                     \
  X(ModelDownloadComplete, "model-download-complete", ModelId, "")                                        \
  X(ModelDownloadCancelled, "model-download-cancelled", ModelId, "")                                      \
  X(ModelDownloadFailed, "model-download-failed", ModelFailure, "")                                       \
  X(ModelVerificationStarted, "model-verification-started", ModelId, "")                                  \
  X(ModelVerificationCompleted, "model-verification-completed", ModelId, "")                              \
  X(ModelExtractionStarted, "model-extraction-started", ModelId, "")                                      \
  X(ModelExtractionCompleted, "model-extraction-completed", ModelId, "")                                  \
  X(ModelExtractionFailed, "model-extraction-failed", ModelFailure, "")                                   \
  /* Captures and screen recording. */                                                                    \
  X(EditorCapture, "editor-capture", Nothing, "")                                                         \
  X(EditorCloseAsked, "editor-close-asked", Nothing, "")                                                  \
  X(VideoBarState, "video-bar-state", recording::BarState, "")                                            \
  X(VideoCardOpen, "video-card-open", Nothing, "")                                                        \
  X(VideoChooserOpen, "video-chooser-open", Nothing, "")                                                  \
  X(VideoChooserPicked, "video-chooser-picked", std::optional<std::uint32_t>,                             \
    "The display picked in another chooser; null: none.")                                                 \
  X(VideoCountdown, "video-countdown", std::uint32_t, "The number to show; 0 ends the countdown.")        \
  X(VideoCountdownStarts, "video-countdown-starts", bool, "Whether the studio opens after the take.")     \
  X(VideoOutline, "video-outline", ScreenBox, "")                                                         \
  X(VideoInkMode, "video-ink-mode", InkMode, "")                                                          \
  X(VideoInkClear, "video-ink-clear", Nothing, "")                                                        \
  X(VideoStudioOpen, "video-studio-open", Nothing, "")                                                    \
  X(VideoStudioWords, "video-studio-words", Nothing, "The recording's words changed: read them again.")   \
  X(VideoStudioPreview, "video-studio-preview", PlayerMessage, "A message of the preview's player.")      \
  X(VideoStudioProgress, "video-studio-progress", studio::StudioExportProgress, "")                       \
  X(VideoStudioDone, "video-studio-done", studio::StudioExportDone, "")                                   \
  X(VideoStudioError, "video-studio-error", std::string, "\"cancelled\", or what went wrong.")

// The payload types by tag, named where no tag can shadow a record of the same name.
namespace payloads {
#define PRAVIK_EVENT_PAYLOAD(Tag, name, PayloadType, doc) using Tag = PayloadType;
PRAVIK_PAGE_EVENTS(PRAVIK_EVENT_PAYLOAD)
#undef PRAVIK_EVENT_PAYLOAD
}  // namespace payloads

// The events' tags: ev::ShowOverlay::kName is "show-overlay", ev::ShowOverlay::Payload a string.
namespace ev {
#define PRAVIK_EVENT_TAG(Tag, name, PayloadType, doc) \
  struct Tag {                                        \
    static constexpr const char* kName = name;        \
    static constexpr const char* kDoc = doc;          \
    using Payload = payloads::Tag;                    \
  };
PRAVIK_PAGE_EVENTS(PRAVIK_EVENT_TAG)
#undef PRAVIK_EVENT_TAG
}  // namespace ev

// How many of the first rows are registered first (register_typed_events).
inline constexpr std::size_t kTypedEvents = 3;

namespace detail {

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
struct IsPlayerMap : std::false_type {};
template <>
struct IsPlayerMap<PlayerMessage> : std::true_type {};

// The description of a payload from its C++ type; a subsystem's record by its page name alone, so
// that the table needs no more than the record's declaration.
template <class P>
TypeDesc payload_type_of() {
  if constexpr (kOwnedName<P> != nullptr)
    return t::named(kOwnedName<P>);
  else if constexpr (std::is_same_v<P, Nothing>)
    return t::unit();
  else if constexpr (std::is_same_v<P, float>)
    return t::f32();
  else if constexpr (IsVariant<P>::value)
    return []<class... A>(const std::variant<A...>*) {
      return t::one_of({payload_type_of<A>()...});
    }(static_cast<const P*>(nullptr));
  else if constexpr (IsPlayerMap<P>::value)
    return t::map(t::named("JsonValue"));
  else if constexpr (IsOptional<P>::value)
    return t::nullable(payload_type_of<typename P::value_type>());
  else if constexpr (IsVector<P>::value)
    return t::list(payload_type_of<typename P::value_type>());
  else if constexpr (Positional<P>)
    return describe_event_tuple<P>();
  else
    return event_type_of<P>();
}

// The payload in its listing's member order; the pages get it sorted (page_json), as the records'
// own writers always sent it.
template <class P>
nlohmann::ordered_json payload_json(const P& p) {
  using O = nlohmann::ordered_json;
  if constexpr (std::is_same_v<P, Nothing>)
    return O(nullptr);
  else if constexpr (IsVariant<P>::value)
    return std::visit([](const auto& form) { return payload_json(form); }, p);
  else if constexpr (IsPlayerMap<P>::value || std::is_enum_v<P>)
    return O(Json(p));  // an enumeration by its owner's word
  else if constexpr (Positional<P> || Listed<P> || Tagged<P>)
    return write_listed<O>(p);
  else
    return EventWriter<O>::value_of(p);
}

}  // namespace detail

namespace detail {
struct EventMaker;
}

// An event with its payload, made only from a row of the table; hooks that send events carry these.
class PageEvent {
 public:
  const std::string& name() const { return name_; }
  // As the pages get it (members sorted), and in the record's own member order.
  Json payload() const { return page_json(payload_); }
  const nlohmann::ordered_json& ordered() const { return payload_; }

 private:
  PageEvent(const char* name, nlohmann::ordered_json payload) : name_(name), payload_(std::move(payload)) {}
  friend struct detail::EventMaker;
  std::string name_;
  nlohmann::ordered_json payload_;
};

// A hook that passes an event on to the window of a label, or to every window when it is empty.
using EventHook = std::function<void(const PageEvent& event, std::string_view window)>;

namespace detail {
struct EventMaker {
  static PageEvent make(const char* name, nlohmann::ordered_json payload) {
    return PageEvent(name, std::move(payload));
  }
};
}  // namespace detail

template <class E>
PageEvent page_event(const std::type_identity_t<typename E::Payload>& payload = {}) {
  using P = typename E::Payload;
  if constexpr (kOwnedName<P> != nullptr && requires { P::kName; })
    static_assert(std::string_view(kOwnedName<P>) == std::string_view(P::kName),
                  "the table names this record otherwise than its owner");
  return detail::EventMaker::make(E::kName, detail::payload_json<P>(payload));
}
// A payload written by hand is refused: it goes through its record.
template <class E, class J>
requires detail::AnyJson<J> PageEvent page_event(const J&)
= delete;

// To every window, to the window of one label, or to the window named (every window when empty).
Status emit(const PageEvent& event);
Status emit_to(std::string_view label, const PageEvent& event);
Status emit_to_window(std::string_view window, const PageEvent& event);

template <class E>
Status emit(const std::type_identity_t<typename E::Payload>& payload = {}) {
  return emit(page_event<E>(payload));
}
template <class E, class J>
requires detail::AnyJson<J> Status emit(const J&)
= delete;
template <class E>
Status emit_to(std::string_view label, const std::type_identity_t<typename E::Payload>& payload = {}) {
  return emit_to(label, page_event<E>(payload));
}
template <class E, class J>
requires detail::AnyJson<J> Status emit_to(std::string_view, const J&)
= delete;

// Registers every page event, the first kTypedEvents rows first, with the records only events
// carry; fails on a second registration of a name.
Status register_page_events(EventTable& events, TypeTable& types);

}  // namespace pravik::commands
