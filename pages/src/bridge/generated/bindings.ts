// The pages' command bindings and typed events, written by tools/bindings from the native command
// table; do not edit by hand. Regenerate with: cmake --build build --target pravik_page_bindings
//
// One wrapper per command in table order, named by the command in lower camel case. Fallible
// commands resolve to {status: "ok", data} or {status: "error", error}; the others resolve to
// their value and reject with the error text when the call fails.
import { invokeFallible, invokeNothing, invokeValue, type CommandResult } from "../invoke";
import { typedEvent } from "../events";

/** Every field falls back to its get_default_settings value when missing from a stored object, so a partial store never fails the whole load; defaults of single fields take precedence where present. */
export interface AppSettings {
  /** Internal schema marker for one-time migrations. A fresh installation starts at the current version; a stored object without it counts as version 0 and is migrated forward. */
  settings_schema_version?: number;
  /** The keyboard shortcuts, keyed by binding id. A stored object without this key reads as an empty map; the loader then adds every default binding that is missing. */
  bindings?: Record<string, ShortcutBinding>;
  /** How the transcribe shortcut's key events drive a recording. Replaces the older boolean push_to_talk. */
  shortcut_activation?: ShortcutActivation;
  /** For hold_or_toggle only: a press held at least this many milliseconds is push-to-talk; anything shorter is a tap that locks recording on. */
  hold_threshold_ms?: number;
  audio_feedback?: boolean;
  audio_feedback_volume?: number;
  sound_theme?: SoundTheme;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  show_whats_new_on_update?: boolean;
  /** The application version whose release notes the user has already seen. A fresh installation holds the current version; upgrading users start blank, so they see the current release's notes. */
  whats_new_last_seen_version?: string;
  selected_model?: string;
  onboarding_completed?: boolean;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  /** Which input channel of the chosen microphone to use; none means the average of all channels. */
  selected_channel?: number | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: OverlayPosition;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  word_replacements?: WordReplacement[];
  dismissed_mishearings?: WordReplacement[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: RecordingRetentionPeriod;
  paste_method?: PasteMethod;
  clipboard_handling?: ClipboardHandling;
  auto_submit?: boolean;
  auto_submit_key?: AutoSubmitKey;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: SecretMap;
  post_process_models?: Record<string, string>;
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  theme?: Theme;
  experimental_enabled?: boolean;
  lazy_stream_close?: boolean;
  keyboard_implementation?: KeyboardImplementation;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  paste_delay_after_ms?: number;
  /** Receipt-sequenced paste: restore the clipboard only after the target application has read the transcript, instead of after a fixed delay. A beta option behind debug mode. */
  reliable_paste?: boolean;
  typing_tool?: TypingTool;
  external_script_path?: string | null;
  filler_word_removal_enabled?: boolean;
  custom_filler_words?: string[] | null;
  transcribe_accelerator?: TranscribeAcceleratorSetting;
  zod_accelerator?: ZodAcceleratorSetting;
  /** Stable selector of the speech library's device, derived from the backend's device id (or name), never from the process-local index of the device registry. */
  transcribe_gpu_device?: string | null;
  extra_recording_buffer_ms?: number;
  vad_enabled?: boolean;
  /** Which voice-activity detector runs; silero is the stable default, the other is experimental. */
  vad_backend?: VadBackend;
  /** Which recording overlay shows: none, minimal or live; none turns the overlay off. Streaming transcription does not depend on it; it follows the model's capability. */
  overlay_style?: OverlayStyle;
}

export type AttachmentKind = "image" | "video";

/**  A microphone or a sound output, as Settings lists it. */
export interface AudioDevice {
  /**  Its place in the listing ("0", "1", ...), or "default". */
  index: string;
  name: string;
  /**  The entry that follows the system's default device. */
  is_default: boolean;
}

export type AutoSubmitKey = "enter" | "ctrl_enter" | "cmd_enter";

export interface AvailableAccelerators {
  transcribe: string[];
  zod: string[];
  gpu_devices: GpuDeviceOption[];
}

/**  The pen on the bar. */
export interface BarInk {
  can: boolean;
  on: boolean;
  hold: boolean;
  explain: boolean;
  shots: number;
  thumbs: string[];
}

/**  What the control bar shows. */
export interface BarState {
  phase: VideoPhase;
  elapsed_ms: number;
  warning: BarWarning | null;
  ink: BarInk;
  takes: BarTakes;
  resuming: boolean;
  escaping: boolean;
}

/**  The takes that could be thrown away, while paused. */
export interface BarTakes {
  count: number;
  last_seconds: number;
}

/**  What threatens the recording, the most pressing first. */
export type BarWarning =
  | { kind: "restarting" }
  | { kind: "recovered"; missing: number }
  | { kind: "micSilent" }
  | { kind: "lowDisk" }
  | { kind: "started" };

/** The custom provider's address changed; its key now goes to `current`. */
export interface BaseUrlChanged {
  providerId: string;
  previous: string;
  current: string;
}

export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

/**  Where the camera bubble was over the recording. */
export interface CameraPlace {
  x: number;
  y: number;
  size: number;
  shape: string;
}

/**  One caption line, in seconds. */
export interface CaptionLine {
  start: number;
  end: number;
  words: CaptionWord[];
}

/**  A word of a caption line, from its start in seconds. */
export interface CaptionWord {
  text: string;
  start: number;
}

/**  The finished recording shown on the card. */
export interface CardInfo {
  path: string;
  seconds: number;
  bytes: number;
  /**  Set once saved: the folder it went to. */
  saved_in: string | null;
  /**  The cursor-and-clicks sidecar the recorder wrote, when there is one. */
  events: string | null;
  /**  Edit makes sense for a raw recording, not for an exported copy. */
  editable: boolean;
  /**  The transcript next to the file, once it has been written. */
  transcript: string | null;
  /**  The guide for agents (`X.agent/INDEX.md`), once it has been written. */
  guide: string | null;
  /**
   *  How many days it is kept unsaved, by the way it was made; `None` when
   *  it is saved or kept for good. Worked out as the card asks
   *  (`video_card`), so it follows the setting.
   */
  kept_days: number | null;
}

/**
 *  What the chooser on `display` needs: its screen, the windows on it in
 *  the screen's own coordinates (front to back), whether the toolbar starts
 *  on it, and how much of its foot the dock or panel takes.
 */
export interface ChooserData {
  display: Display;
  windows: WindowInfo[];
  /**  The pointer was on this screen when ⌘⇧5 was pressed. */
  home: boolean;
  /**  Points at the foot of the screen under the dock or panel. */
  foot: number;
}

/** One clip of the clipboard history as the panel sees it. */
export interface Clip {
  id: number;
  kind: ClipKind;
  /** The whole text; for a picture the words found in it; for files their names, one a line. */
  text: string;
  /** A one-line summary for the card, already shortened. */
  preview: string;
  /** The application it was copied from. */
  sourceApp: string | null;
  /** That application's name. */
  sourceName: string | null;
  /** Unix seconds. */
  copiedAt: number;
  /** Pinned clips are never swept. */
  pinned: boolean;
  pasteCount: number;
  /** For a picture the PNG on disk. */
  imagePath: string | null;
  /** A small PNG for the row. */
  thumbPath: string | null;
  /** For files the paths in order; for a video the video. */
  filePaths: string[];
  /** Bytes on disk, 0 for text. */
  sizeBytes: number;
  /** A video with a guide for agents beside it. */
  agentGuide: boolean;
  /** A video that is no longer where it was copied from. */
  fileMissing: boolean;
}

/** What a clip is; the panel's tabs. */
export type ClipKind = "text" | "link" | "code" | "color" | "image" | "files" | "video" | "dictation";

export type ClipboardHandling = "dont_modify" | "copy_to_clipboard";

/** The clipboard history's settings. */
export interface ClipboardSettings {
  /** Watching is on; off records nothing. */
  enabled: boolean;
  /** Days a clip is kept; pinned clips are exempt. */
  keepDays: number;
  /** The most clips kept, whatever their age. */
  maxItems: number;
  /** Applications whose copies are not recorded. */
  ignoredApps: string[];
}

/** What Settings shows about where speech becomes text. */
export interface CloudState {
  /** The current choice; never minutes. */
  engine: SpeechEngine;
  /** Whether Deepgram can be offered here. Always true. */
  available: boolean;
  /** The last four characters of the saved key. */
  keyEnding: string | null;
  /** A problem with the key or the account, until it is fixed. */
  problem: string | null;
  /** The speech model on this computer that steps in. */
  fallbackModel: string | null;
  /** The words on the Vocabulary page that go to Deepgram. */
  keyterms: string[];
  /** The language in Settings is one Deepgram doesn't have. */
  languageNotInCloud: boolean;
  /** The minutes balance as Settings shows it. */
  minutes: MinutesState;
  /** What hears dictation while the model comes down. */
  meanwhile: Meanwhile;
  /** The same, were the Mac the choice. */
  meanwhileOnMac: Meanwhile;
}

/**  Whether the user's own start and stop sounds exist. */
export interface CustomSounds {
  start: boolean;
  stop: boolean;
}

/**  A microphone or a camera that can be recorded from. */
export interface Device {
  /**  What the recorder is given to choose it. */
  id: string;
  name: string;
  /**  The one the system uses when none is chosen. */
  usual: boolean;
}

/**  What can be recorded from besides the screen. */
export interface Devices {
  microphones: Device[];
  cameras: Device[];
}

/** The dictation totals of the stats database. */
export interface DictationStats {
  total_words: number;
  total_dictations: number;
  /** Words since Monday 00:00 local time. */
  words_this_week: number;
  /** Estimated minutes saved versus typing at 40 wpm, minus time spent speaking. */
  minutes_saved: number;
}

/**  A screen, in global points. */
export interface Display {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

/** A download's attempt failed; the next one starts after a wait. */
export interface DownloadRetry {
  model_id: string;
  /** The attempt that failed, counted from 1. */
  attempt: number;
  /** How many attempts there are in all. */
  attempts: number;
  /** Why it failed. */
  error: string;
  /** The wait before the next attempt. */
  wait_ms: number;
}

/**  The screenshot an annotation editor shows. */
export interface EditorImage {
  /**  The picture's file; the page loads it through "/capture-files/". */
  path: string;
  /**  Screen pixels per point: the picture shows at pixels / scale. */
  scale: number;
  /**  Copy adds the picture to the dictation it was taken in. */
  story: boolean;
}

/**
 * Which engine runs a model.
 * - `TranscribeVorl`: A GGUF or single-file Whisper model run by the speech library.
 */
export type EngineType = "TranscribeVorl" | "Parakeet" | "Moonshine" | "MoonshineStreaming" | "SenseVoice" | "GigaAM" | "Canary" | "Cohere";

/** A styled copy exported from a recording, listed inside it. */
export interface ExportItem {
  /** The exported file. */
  path: string;
  isGif: boolean;
  /** When the export was written, in Unix milliseconds. */
  madeAtMs: number;
  seconds: number;
  width: number;
  height: number;
  bytes: number;
  /** The folder it was saved to; `None` while it is in the app's own. */
  savedIn: string | null;
  /** When the sweep will delete it; `None` once saved or kept for ever. */
  keptUntilMs: number | null;
  /** What is said in it, on its own timings. A GIF has none. */
  transcript: string | null;
  /** The edit that made it was kept, so it can be edited from. */
  hasEdit: boolean;
}

/**  A file to attach, as the page names it. */
export interface FeedbackFile {
  path: string;
  kind: AttachmentKind;
}

export interface FeedbackFileProgress {
  name: string;
  kind: AttachmentKind;
  sentBytes: number;
  totalBytes: number;
  state: FeedbackFileState;
}

/** - `dropped`:  Couldn't be sent (the file went, or the server said no). */
export type FeedbackFileState = "waiting" | "sending" | "done" | "dropped";

export interface FeedbackItem {
  localId: string;
  reportId: string | null;
  question: string | null;
  state: FeedbackState;
  files: FeedbackFileProgress[];
}

/**  Every report still going, and those that finished this run. */
export interface FeedbackProgress {
  items: FeedbackItem[];
}

/**  What Send did. */
export interface FeedbackSent {
  /**  This Mac's name for the report: its progress is found by it. */
  localId: string;
  /**  The server has it. Otherwise it is kept, and goes when it can. */
  sent: boolean;
  /**  The server's name for it, once it has it. */
  reportId: string | null;
  /**  The server's one question, when it asked one. */
  question: string | null;
}

/**
 * - `waiting`:  Kept on this computer until the server can be reached.
 * - `sending`:  Taken; attachments still going up.
 * - `done`:  Everything is there.
 * - `refused`:  The server said no, for good.
 */
export type FeedbackState = "waiting" | "sending" | "done" | "refused";

export interface GpuDeviceOption {
  id: string;
  name: string;
  total_vram_mb: number;
}

/** One dictation of the history, with the name of its WAV file in the recordings folder. */
export interface HistoryEntry {
  id: number;
  /** Bare name of the dictation's WAV file. */
  file_name: string;
  /** When it was saved, in seconds since the Unix epoch. */
  timestamp: number;
  /** Kept by the user: the retention rule never removes it. */
  saved: boolean;
  title: string;
  /** The transcript as the speech engine gave it. */
  transcription_text: string;
  /** The text after the language-model tidy. */
  post_processed_text: string | null;
  /** The prompt the tidy used. */
  post_process_prompt: string | null;
  /** The dictation was started with the tidy asked for. */
  post_process_requested: boolean;
}

/** One thing that happened to the minutes */
export interface HistoryLine {
  id: number;
  kind: string;
  seconds: number;
  at: string;
}

/** Everything ever, in seconds. */
export interface HistoryTotals {
  used: number;
  givenBack: number;
  takenOff: number;
}

export type HistoryUpdatePayload =
  | { action: "added"; entry: HistoryEntry }
  | { action: "updated"; entry: HistoryEntry }
  | { action: "deleted"; id: number }
  | { action: "toggled"; id: number };

/** Result of changing keyboard implementation */
export interface ImplementationChangeResult {
  success: boolean;
  /** List of binding IDs that were reset to defaults due to incompatibility */
  reset_bindings: string[];
}

/**  A finished stroke's box in the ink window's points. */
export interface InkMark {
  id: number;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  drawn_ms: number;
}

/** What the ink page needs to draw. */
export interface InkMode {
  /** Which recording. */
  take: number;
  /** A press draws. */
  on: boolean;
}

/** How a recording's transcript or guide is coming on. */
export interface JobState {
  path: string;
  /** "working", "done" or "failed". */
  state: string;
}

/** Any JSON value: a setting's new value, whatever its type. */
export type JsonValue = unknown;

/** One key change seen while a shortcut is being captured. */
export interface KeyEventPayload {
  /** Held modifiers: "ctrl", "alt", "shift", "super", "fn". */
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  /** The combination so far in the shortcut notation; empty for none. */
  hotkey_string: string;
}

export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  /** Counts only — key identity is deliberately never captured. */
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

export type KeyboardImplementation = "shell_shortcuts" | "vakro_keys";

export interface LLMPrompt {
  id: string;
  name: string;
  prompt: string;
}

/**  Which side of the pill a tool's label is on. */
export type LabelSide = "above" | "below";

/**  The screenshot the large view shows. */
export interface LargeShot {
  /**  Its number in the dictation. */
  n: number;
  /**  The picture's file. */
  image: string;
}

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";

/**  The tool in hand while a dictation records. */
export type MarkerTool = "pointer" | "marker";

/**
 * What hears dictation while the model for this computer is still coming down.
 * - `nothing`: Nothing is borrowed: the model is here, none is on its way, or
 *  dictation is not this Mac's to begin with.
 * - `minutes`: Pravik minutes, until the model is here.
 * - `waiting`: A model is on its way but minutes cannot stand in: dictation waits.
 */
export type Meanwhile = "nothing" | "minutes" | "waiting";

/** One page of the history */
export interface MinutesHistory {
  secondsLeft: number;
  totals: HistoryTotals;
  lines: HistoryLine[];
  next: number | null;
}

/** What Settings shows about the minutes. */
export interface MinutesState {
  /** Whole minutes left; null before the server has said. */
  minutesLeft: number | null;
  /** "outOfMinutes" while none are left. */
  problem: string | null;
}

/** A word the speech model keeps writing where one of the custom words was meant. */
export interface Mishearing {
  /** The custom word that was meant, as the vocabulary has it. */
  word: string;
  /** What the transcripts say instead: one or two lower-case words. */
  heard: string;
  /** In how many recent dictations it was found (at least 3). */
  times: number;
  /** A few words around it in the newest dictation that has it. */
  example: string;
}

/** A model's download or unpacking failed, and why. */
export interface ModelFailure {
  model_id: string;
  error: string;
}

/** One speech model as the registry knows it. */
export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  /** The model's file or folder in the models folder. */
  filename: string;
  source: ModelSource;
  /** Download size in MiB. */
  size_mb: number;
  /** The model's files are present and usable. */
  is_downloaded: boolean;
  is_downloading: boolean;
  /** Bytes of an unfinished download kept for resuming. */
  partial_size: number;
  is_directory: boolean;
  engine_type: EngineType;
  /** 0 to 1. */
  accuracy_score: number | null;
  /** 0 to 1. */
  speed_score: number | null;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  supports_language_selection: boolean;
  /** A file the user placed in the models folder. */
  is_custom: boolean;
  supports_streaming: boolean;
  supports_language_detection: boolean;
}

/**  Whether a speech model is loaded, and which. */
export interface ModelLoadStatus {
  is_loaded: boolean;
  current_model: string | null;
}

/**
 * Where a model comes from and how it is fetched.
 * - `Url`: One file from the model download host.
 * - `HuggingFace`: A file of a Hugging Face repository, kept in the shared cache.
 * - `Local`: Already on disk: nothing to download.
 */
export type ModelSource =
  | { Url: { url: string; sha256: string | null } }
  | { HuggingFace: { repo_id: string; revision: string } }
  | "Local";

/** A model was loaded, unloaded, chosen or failed to load. */
export interface ModelStateEvent {
  event_type: string;
  model_id: string | null;
  model_name: string | null;
  error: string | null;
}

export type ModelUnloadTimeout = "never" | "immediately" | "min_2" | "min_5" | "min_10" | "min_15" | "hour_1" | "sec_15";

export type OverlayPosition = "top" | "bottom";

/**
 * Which recording overlay to display.
 * - `none`: No overlay.
 * - `minimal`: The pill.
 * - `live`: The pill grown into the panel that shows live transcription text.
 */
export type OverlayStyle = "none" | "minimal" | "live";

/** One line of the application's log; `level` counts from 1 (error). */
export interface PageLogRecord {
  level: number;
  message: string;
}

/** One page of the history, newest first. */
export interface PaginatedHistory {
  entries: HistoryEntry[];
  /** Older entries exist beyond this page. */
  has_more: boolean;
}

/** What the paste panel needs to draw itself. */
export interface PanelData {
  /** Newest first, pinned ones first of all. */
  clips: Clip[];
  /** Clips of each kind that match the search. */
  kindCounts: Record<string, number>;
  total: number;
  bytes: number;
  paused: boolean;
  keepDays: number;
  /** Application to a PNG of its icon. */
  appIcons: Record<string, string>;
}

export type PasteMethod = "ctrl_v" | "direct" | "none" | "shift_insert" | "ctrl_shift_v" | "external_script";

/**  What a microphone permission allows. */
export type PermissionAccess = "allowed" | "denied" | "unknown";

/** Whether the pointer is over the window's zone. */
export interface PointerInside {
  inside: boolean;
}

export interface PostProcessProvider {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit: boolean;
  models_endpoint: string | null;
  supports_structured_output: boolean;
}

/** One piece of a practice dictation, in the order it was made. */
export type PracticePiece =
  | { kind: "screenshot"; n: number; image: string; thumb: string; drawn: boolean }
  | { kind: "text"; id: number; text: string }
  | { kind: "words"; text: string };

/**  A downloaded update that waits for a restart. */
export interface ReadyInfo {
  version: string;
  /**  The release notes, as plain text; empty when none. */
  notes: string;
  /**  The notes' picture as a file here. */
  picture: string | null;
}

/** A dictation could not start; `error_type` sorts the reason. */
export interface RecordingError {
  error_type: string;
  detail: string;
}

/** One recording, as the page lists it. */
export interface RecordingItem {
  /** The video file. This is the recording's identity. */
  path: string;
  /** The file's name, without its ending. */
  name: string;
  /**
   * The name is only the one Pravik gave it (`Recording-2026-…`), which
   * says nothing the date does not. The page shows the time instead.
   */
  namedByDate: boolean;
  /**
   * When it was recorded, in Unix milliseconds: from the name when Pravik
   * named it, otherwise the file's own date.
   */
  recordedAtMs: number;
  /** How long it is, as the file says. */
  seconds: number;
  /** The picture's size in pixels; 0 when the file does not say. */
  width: number;
  height: number;
  bytes: number;
  /**
   * A copy exported from the editor, not a raw recording. The editor
   * opens the raw one.
   */
  editedCopy: boolean;
  /**
   * The folder it was saved to. `None` while it lies in the app's own
   * folder, where it is deleted after a while.
   */
  savedIn: string | null;
  /**
   * When the sweep will delete it, in Unix milliseconds. `None` once it
   * is saved, or when recordings are kept for ever.
   */
  keptUntilMs: number | null;
  /**
   * What was said, as the transcript file has it: a line per sentence,
   * each stamped `[m:ss.s]`. `None` when there is no transcript.
   */
  transcript: string | null;
  /** A transcript can be made for it now (`recording_transcribe`). */
  canTranscribe: boolean;
  /** A picture of its first frame, when its guide for agents has one. */
  picture: string | null;
  /** What was exported from it, newest first. */
  exports: ExportItem[];
}

/**
 *  The way to record, chosen on the recording chooser (⌘⇧5).
 * - `instant`:  One video with the pointer and the picture of the user as seen on screen; no countdown; an unsaved one is deleted soon (after 1 day by default). The default.
 * - `studio`:  The video plus a pointer-free copy and the camera filmed on its own, for the editor; a 3-2-1 countdown first; an unsaved one is deleted after 30 days by default.
 */
export type RecordingMode = "instant" | "studio";

export type RecordingRetentionPeriod = "never" | "preserve_limit" | "days_3" | "weeks_2" | "months_3";

/** Everything the page needs when it opens or refreshes. */
export interface RecordingsList {
  /** Recording works on this computer (the screen recorder is installed). */
  supported: boolean;
  /** Where Save puts a recording. */
  saveDir: string | null;
  /** New recordings get a transcript (Settings). */
  transcribes: boolean;
  items: RecordingItem[];
}

/** A damaged settings file was found at launch. */
export interface Rescue {
  restored: boolean;
  /** The name the damaged file was set aside under, in the data folder. */
  kept: string;
}

/** The dictation a screenshot was taken during. */
export interface SaidWith {
  /** The history entry, as the Dictation page selects it. */
  entryId: number;
  /** Which of the dictation's screenshots it is: its "[Screenshot n]" marker. */
  n: number;
  /** What was said, markers included. */
  text: string;
}

/** A rectangle in the window's own pixels. */
export interface ScreenBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** One screenshot, from a dictation or the clipboard history. */
export interface Screenshot {
  /** The picture's file; what the record is known by. */
  path: string;
  /** A small copy for the grid, or the picture itself. */
  thumb: string;
  /** When the file was written, in Unix milliseconds. */
  capturedAtMs: number;
  width: number;
  height: number;
  sizeBytes: number;
  /** Its clip in the clipboard history, which pins and deletes it. */
  clipId: number | null;
  /** The clipboard history's own file, when `path` is a dictation's. */
  clipPath: string | null;
  pinned: boolean;
  /** The application in front when it was copied. */
  sourceName: string | null;
  /** The words read out of the picture when it was copied. */
  text: string;
  dictation: SaidWith | null;
}

export type SecretMap = Record<string, string>;

export interface SecureInputStatus {
  /** Secure input is currently enabled (live check) */
  enabled: boolean;
  /**
   * Enabled continuously long enough to be considered stuck (not just a
   * password field gaining momentary focus)
   */
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  /** Carbon fallback registrations are currently active */
  fallback_active: boolean;
  /** Binding ids shadow-registered with identical semantics */
  covered_bindings: string[];
  /** Side-specific binding ids widened to match either side while shadowed */
  degraded_bindings: string[];
  /** Binding ids that cannot fire at all (e.g. fn+key, registration failure) */
  uncovered_bindings: string[];
  /**
   * The user tried to record a shortcut while secure input was active.
   * Treated as user impact even when every binding is covered, so the
   * warning banner appears and explains why recording refused.
   */
  recorder_blocked: boolean;
}

/** Which setting changed; `value` is its new value where one is sent. */
export interface SettingsChanged {
  setting: string;
  value?: JsonValue;
  /** The shortcuts a keyboard change had to put back. */
  reset_bindings?: string[];
}

/** What the page is told about the set-up's model. */
export interface SetupModel {
  model: string | null;
  /** "none", "downloading", "ready" or "failed". */
  state: string;
  chosen: boolean;
}

/** The main window is asked to show a page and, for some, one of its items. */
export interface ShellGo {
  route: string;
  item: string | null;
}

/**
 * How the transcribe shortcut's key events drive a recording.
 * - `toggle`: Press to start, press again to stop.
 * - `push_to_talk`: Hold to record, release to stop.
 * - `hold_or_toggle`: Hold to record and release to stop, or tap to keep recording until the next press, decided by how long the key was held (hold_threshold_ms).
 */
export type ShortcutActivation = "toggle" | "push_to_talk" | "hold_or_toggle";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

/** One row of Settings → Shortcuts, as the page is told it. */
export interface ShortcutChoice {
  id: string;
  default_binding: string;
  current_binding: string;
}

export type SoundTheme = "marimba" | "pop" | "custom";

/**
 * Where speech becomes text.
 * - `mac`: The speech model on this computer.
 * - `deepgram`: Deepgram, with the user's own key.
 * - `minutes`: Pravik minutes: Deepgram on Pravik's key, through our server.
 */
export type SpeechEngine = "mac" | "deepgram" | "minutes";

/** What the marker's ink window is doing. */
export interface StoryInkMode {
  /** "off", "drawing", "shooting" or "fading". */
  phase: string;
  /** A new sheet: the page clears what it had. */
  sheet: number;
  /** How many shots the dictation has now. */
  shots: number;
}

/** The pointer within the pill's window; -1, -1 while outside. */
export interface StoryPointer {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**  One screenshot of a finished dictation, as the history shows it. */
export interface StoryShot {
  /**  Its number in the dictation. */
  n: number;
  /**  The picture's file. */
  image: string;
  /**  Its small picture's file, or the picture itself when none was made. */
  thumb: string;
}

/** A screenshot joined the open dictation. */
export interface StoryShotAdded {
  sessionId: number;
  n: number;
  image: string;
  thumb: string;
  /** Drawn with the marker. */
  drawn?: boolean;
}

/** Copied text joined the open dictation. */
export interface StoryTextAdded {
  sessionId: number;
  id: number;
  text: string;
}

export type StreamPhase = "listening" | "working";

export interface StreamPhaseEvent {
  phase: StreamPhase;
  /** Present only while the phase is working. */
  kind?: StreamWorkKind;
}

export interface StreamTextEvent {
  /** The settled start of the live text; it only grows. */
  committed: string;
  /** The rest, which may still change. */
  tentative: string;
}

export type StreamWorkKind = "transcribing" | "polishing";

/**  A blurred, pixelated or spotlighted area, in parts of the picture. */
export interface StudioArea {
  kind: string;
  start?: number | null;
  end?: number | null;
  x: number;
  y: number;
  width: number;
  height: number;
  amount: number;
  darkness: number;
}

/**  One soft patch of colour of a mesh backdrop. */
export interface StudioBlob {
  x: number;
  y: number;
  rx: number;
  ry: number;
  color: string;
}

/**  The face camera's picture. */
export interface StudioCamera {
  shape: string;
  size: number;
  corner: string;
  mirror: boolean;
  x: number | null;
  y: number | null;
}

/**  How the captions look. */
export interface StudioCaptions {
  size: number;
  position: string;
  highlight: boolean;
  look: string;
  color: string | null;
  font: string | null;
}

/**  A kept stretch of the recording and how fast it plays. */
export interface StudioClip {
  start: number;
  end: number;
  speed: number;
}

/**  A word of the transcript put right, by its place. */
export interface StudioCorrection {
  index: number;
  from: string;
  to: string;
}

/**  What the editor needs of its recording when it opens. */
export interface StudioData {
  path: string;
  duration: number;
  width: number;
  height: number;
  /**  Pointer places as [seconds, x, y]. */
  cursor: [number, number, number][];
  /**  Clicks as [seconds, x, y]. */
  clicks: [number, number, number][];
  /**  The first zooms, one for each burst of clicks. */
  zooms: ZoomSpec[];
  /**  The edit saved beside the recording. */
  saved: StudioExportSpec | null;
  can_draw_pointer: boolean;
  has_computer_sound: boolean;
  has_keys: boolean;
  has_camera: boolean;
  camera_place: CameraPlace | null;
  captions: CaptionLine[];
  words: StudioWord[];
  /**  The transcript is still being written. */
  transcribing: boolean;
  instant: boolean;
  camera_filmed: boolean;
  has_earlier_edit: boolean;
  exporting: boolean;
}

/**  "video-studio-done": the export's card, or null when the editor moved to another recording. */
export type StudioExportDone = CardInfo | null;

/**  How the finished video is written. */
export interface StudioExportOptions {
  /**  "mp4" or "gif". */
  format: string;
  /**  The most pixels on the picture's shorter side; absent: full size. */
  size?: number | null;
}

/**  "video-studio-progress": how far the export is, 0 to 1; null when not known. */
export type StudioExportProgress = number | null;

/**  The whole edit of a recording, as saved beside it and sent to the preview. */
export interface StudioExportSpec {
  background_kind: string;
  background_colors: string[];
  background_angle: number;
  padding: number;
  corner_radius: number;
  shadow: number;
  follow: boolean;
  ripples: boolean;
  zooms: ZoomSpec[];
  clips: StudioClip[];
  pointer: StudioPointer | null;
  sound: StudioSound | null;
  captions: StudioCaptions | null;
  areas: StudioArea[];
  texts: StudioText[];
  shape: string | null;
  keys: StudioKeys | null;
  camera: StudioCamera | null;
  corrections: StudioCorrection[];
  /**  Stretches of the transcript struck out, in seconds. */
  struck: [number, number][];
  background_file: string | null;
  background_blobs: StudioBlob[] | null;
}

/**  The labels of the keys pressed. */
export interface StudioKeys {
  size: number;
}

/**  The drawn pointer. */
export interface StudioPointer {
  size: number;
  smooth: boolean;
}

/**  The sound levels, in decibels. */
export interface StudioSound {
  microphone: number;
  computer: number;
  mute: boolean;
}

/**  A title or label over the picture. */
export interface StudioText {
  kind: string;
  text: string;
  look: string;
  start?: number | null;
  end?: number | null;
  x: number;
  y: number;
  size: number;
}

/**  An edit set aside earlier, and whether there is one before it. */
export interface StudioVersion {
  style: StudioExportSpec;
  has_earlier_edit: boolean;
}

/**  A backdrop picture and its small copy. */
export interface StudioWallpaper {
  name: string;
  path: string;
  thumb: string;
}

/**  A timed word of the transcript, in seconds. */
export interface StudioWord {
  text: string;
  start: number;
  end: number | null;
}

/**
 *  What to record. Coordinates are in points.
 * - `screen`:  A whole screen.
 * - `area`:  A box on one screen, relative to that screen's top-left corner.
 * - `window`:  One window, wherever it moves.
 */
export type Target =
  | { kind: "screen"; display: number }
  | { kind: "area"; display: number; x: number; y: number; width: number; height: number }
  | { kind: "window"; id: number };

/**
 * The appearance mode of the windows.
 * - `system`: Follow the operating system's light or dark preference.
 * - `light`: Force the light palette.
 * - `dark`: Force the dark palette.
 */
export type Theme = "system" | "light" | "dark";

export type TranscribeAcceleratorSetting = "auto" | "cpu" | "gpu";

export type TypingTool = "auto" | "wtype" | "kwtype" | "dotool" | "ydotool" | "xdotool";

/**  What the window shows of updates. */
export interface UpdateState {
  ready: ReadyInfo | null;
  installing: boolean;
  /**  Why this build cannot update itself, in one sentence; null when it can. */
  unavailable: string | null;
}

export type VadBackend = "silero" | "builtin";

/**  Where the screen recording is. */
export type VideoPhase = "idle" | "choosing" | "countdown" | "starting" | "recording" | "paused" | "stopping";

/**  The screen-recording preferences. */
export interface VideoSettings {
  mode: RecordingMode;
  source: string;
  instant_keep_days: number | null;
  studio_keep_days: number | null;
  transcribe: boolean;
  save_dir: string | null;
  bar_position: [number, number] | null;
  system_sound: boolean;
  keys: boolean;
  camera: boolean;
  camera_device: string | null;
  camera_width: number | null;
  camera_size: string;
  camera_shape: string;
  camera_spot: [number, number] | null;
  microphone: string | null;
  mic_off: boolean;
  fps: number;
  half_size: boolean;
}

/**  A window that can be recorded. */
export interface WindowInfo {
  id: number;
  app: string;
  bundle: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/**  The system's microphone permissions; this system has none, so `supported` is false. */
export interface WindowsMicrophonePermissionStatus {
  supported: boolean;
  overall_access: PermissionAccess;
  device_access: PermissionAccess;
  app_access: PermissionAccess;
  desktop_app_access: PermissionAccess;
}

/** One rule: what the transcript says, and what to write instead. */
export interface WordReplacement {
  heard: string;
  write: string;
}

/** What the pill says while a dictation is being made, and with which model. */
export interface WorkingNotice {
  kind: string;
  model: string;
}

export type ZodAcceleratorSetting = "auto" | "cpu" | "cuda" | "directml" | "rocm";

/**  A zoom in seconds of the recording, on a point of its picture. */
export interface ZoomSpec {
  start: number;
  end: number;
  level: number;
  x: number;
  y: number;
  /**  Follow the pointer; absent: the edit's own choice. */
  follow?: boolean | null;
}

export const commands = {
  getDictationStats: (): Promise<CommandResult<DictationStats>> => invokeFallible<DictationStats>("get_dictation_stats", {}),
  /** The overlay webview is about to hand a mouse-down to the OS as a drag. */
  overlayDragStarted: (): Promise<void> => invokeNothing("overlay_drag_started", {}),
  resetOverlayPosition: (): Promise<void> => invokeNothing("reset_overlay_position", {}),
  overlayPositionIsCustom: (): Promise<boolean> => invokeValue<boolean>("overlay_position_is_custom", {}),
  overlayDragVertical: (): Promise<void> => invokeNothing("overlay_drag_vertical", {}),
  pillWide: (wide: boolean): Promise<void> => invokeNothing("pill_wide", { wide }),
  /** Whether the bar stands on the right, for the bar's own page. */
  pillOnRight: (): Promise<boolean> => invokeValue<boolean>("pill_on_right", {}),
  /** Whether the right side is chosen (Settings), whatever the style. */
  getPillRightSide: (): Promise<boolean> => invokeValue<boolean>("get_pill_right_side", {}),
  setPillRightSide: (right: boolean): Promise<void> => invokeNothing("set_pill_right_side", { right }),
  pillMenu: (): Promise<CommandResult<null>> => invokeFallible<null>("pill_menu", {}),
  getKeepInDock: (): Promise<boolean> => invokeValue<boolean>("get_keep_in_dock", {}),
  setKeepInDock: (keep: boolean): Promise<CommandResult<null>> => invokeFallible<null>("set_keep_in_dock", { keep }),
  usageCountsOn: (): Promise<boolean> => invokeValue<boolean>("usage_counts_on", {}),
  setUsageCounts: (on: boolean): Promise<CommandResult<null>> => invokeFallible<null>("set_usage_counts", { on }),
  storyPreviewsOpen: (open: boolean): Promise<void> => invokeNothing("story_previews_open", { open }),
  storyShowLarge: (n: number | null): Promise<boolean> => invokeValue<boolean>("story_show_large", { n }),
  storyLargeReady: (): Promise<LargeShot | null> => invokeValue<LargeShot | null>("story_large_ready", {}),
  storyHoverZone: (x: number, y: number, width: number, height: number): Promise<void> => invokeNothing("story_hover_zone", { x, y, width, height }),
  storyRemoveShot: (sessionId: number, n: number): Promise<CommandResult<null>> => invokeFallible<null>("story_remove_shot", { sessionId, n }),
  storyRemoveText: (sessionId: number, id: number): Promise<CommandResult<null>> => invokeFallible<null>("story_remove_text", { sessionId, id }),
  storyListOpen: (rows: number): Promise<void> => invokeNothing("story_list_open", { rows }),
  storyTakeScreenshot: (): Promise<void> => invokeNothing("story_take_screenshot", {}),
  pillLabelSide: (): Promise<LabelSide | null> => invokeValue<LabelSide | null>("pill_label_side", {}),
  pillLabel: (side: LabelSide | null): Promise<boolean> => invokeValue<boolean>("pill_label", { side }),
  /** Finish and paste the active dictation. Idle/processing clicks are ignored. */
  finishDictation: (): Promise<void> => invokeNothing("finish_dictation", {}),
  storyInkState: (): Promise<StoryInkMode> => invokeValue<StoryInkMode>("story_ink_state", {}),
  storyInkStroke: (down: boolean): Promise<void> => invokeNothing("story_ink_stroke", { down }),
  storyInkHidden: (sheet: number): Promise<void> => invokeNothing("story_ink_hidden", { sheet }),
  storyMarkerTool: (tool: MarkerTool): Promise<void> => invokeNothing("story_marker_tool", { tool }),
  /** The screenshots of each listed dictation that is a story, by file name. */
  getStories: (fileNames: string[]): Promise<Record<string, StoryShot[]>> => invokeValue<Record<string, StoryShot[]>>("get_stories", { fileNames }),
  /** Put a story's screenshots on the clipboard (one item each, in order). */
  copyStoryImages: (fileName: string): Promise<CommandResult<null>> => invokeFallible<null>("copy_story_images", { fileName }),
  screenRecordingGranted: (): Promise<boolean> => invokeValue<boolean>("screen_recording_granted", {}),
  openScreenRecordingSettings: (): Promise<CommandResult<null>> => invokeFallible<null>("open_screen_recording_settings", {}),
  editorImage: (): Promise<EditorImage | null> => invokeValue<EditorImage | null>("editor_image", {}),
  /** The page has drawn its screenshot: show the window. */
  editorReady: (): Promise<void> => invokeNothing("editor_ready", {}),
  /** Copy the finished image (a base64 PNG) and close the editor. */
  editorCopy: (pngBase64: string): Promise<CommandResult<null>> => invokeFallible<null>("editor_copy", { pngBase64 }),
  editorSave: (pngBase64: string): Promise<CommandResult<boolean>> => invokeFallible<boolean>("editor_save", { pngBase64 }),
  editorSaveDefault: (pngBase64: string): Promise<CommandResult<string>> => invokeFallible<string>("editor_save_default", { pngBase64 }),
  /** Close the editor without copying. */
  editorClose: (): Promise<void> => invokeNothing("editor_close", {}),
  editorUnkept: (unkept: boolean): Promise<void> => invokeNothing("editor_unkept", { unkept }),
  captureStart: (kind: string): Promise<CommandResult<null>> => invokeFallible<null>("capture_start", { kind }),
  playCopySound: (ok: boolean): Promise<void> => invokeNothing("play_copy_sound", { ok }),
  videoChooserData: (display: number): Promise<CommandResult<ChooserData>> => invokeFallible<ChooserData>("video_chooser_data", { display }),
  videoAppIcons: (bundles: string[]): Promise<CommandResult<Record<string, string>>> => invokeFallible<Record<string, string>>("video_app_icons", { bundles }),
  videoChoose: (target: Target): Promise<void> => invokeNothing("video_choose", { target }),
  videoChooserReady: (target: Target | null): Promise<void> => invokeNothing("video_chooser_ready", { target }),
  /** Esc in the chooser, or its page failing to draw: `why` is for the log. */
  videoChooseCancel: (why: string | null): Promise<void> => invokeNothing("video_choose_cancel", { why }),
  videoWindowReady: (): Promise<void> => invokeNothing("video_window_ready", {}),
  videoBarState: (): Promise<BarState> => invokeValue<BarState>("video_bar_state", {}),
  videoBarAction: (action: string): Promise<void> => invokeNothing("video_bar_action", { action }),
  /** The grip was pressed: drag the bar, and remember where it lands. */
  videoBarDrag: (): Promise<void> => invokeNothing("video_bar_drag", {}),
  videoInkState: (): Promise<InkMode> => invokeValue<InkMode>("video_ink_state", {}),
  videoInkToggle: (): Promise<void> => invokeNothing("video_ink_toggle", {}),
  videoInkStroke: (down: boolean): Promise<void> => invokeNothing("video_ink_stroke", { down }),
  videoInkMark: (mark: InkMark): Promise<void> => invokeNothing("video_ink_mark", { mark }),
  videoInkGone: (ids: number[], undone: boolean): Promise<void> => invokeNothing("video_ink_gone", { ids, undone }),
  videoCard: (): Promise<CardInfo | null> => invokeValue<CardInfo | null>("video_card", {}),
  videoCopy: (): Promise<CommandResult<null>> => invokeFallible<null>("video_copy", {}),
  videoSave: (): Promise<CommandResult<CardInfo>> => invokeFallible<CardInfo>("video_save", {}),
  videoSaveAs: (): Promise<CommandResult<CardInfo | null>> => invokeFallible<CardInfo | null>("video_save_as", {}),
  videoDelete: (): Promise<void> => invokeNothing("video_delete", {}),
  videoUndoDelete: (): Promise<boolean> => invokeValue<boolean>("video_undo_delete", {}),
  videoDragOut: (): Promise<CommandResult<null>> => invokeFallible<null>("video_drag_out", {}),
  /** Close the card; an unsaved recording stays until the sweep. */
  videoCardClose: (): Promise<void> => invokeNothing("video_card_close", {}),
  /** The notice the main window has not shown yet, if any; taking it clears it. */
  videoTakeNotice: (): Promise<string | null> => invokeValue<string | null>("video_take_notice", {}),
  openSpeechModels: (): Promise<void> => invokeNothing("open_speech_models", {}),
  downloadMissingModelFromPill: (): Promise<void> => invokeNothing("download_missing_model_from_pill", {}),
  cloudState: (): Promise<CloudState> => invokeValue<CloudState>("cloud_state", {}),
  cloudChoose: (engine: SpeechEngine): Promise<CommandResult<null>> => invokeFallible<null>("cloud_choose", { engine }),
  cloudCheckKey: (key: string): Promise<CommandResult<string>> => invokeFallible<string>("cloud_check_key", { key }),
  /** Onboarding tests the saved key before choosing the default dictation engine. */
  onboardingCheckCloudKey: (key: string): Promise<CommandResult<string>> => invokeFallible<string>("onboarding_check_cloud_key", { key }),
  /** Forget the key, here and in the keyring. Dictation goes back to this computer. */
  cloudRemoveKey: (): Promise<CommandResult<null>> => invokeFallible<null>("cloud_remove_key", {}),
  cloudRetry: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("cloud_retry", { id }),
  minutesRefresh: (): Promise<CommandResult<null>> => invokeFallible<null>("minutes_refresh", {}),
  minutesHistory: (before: number | null): Promise<CommandResult<MinutesHistory>> => invokeFallible<MinutesHistory>("minutes_history", { before }),
  pillCard: (open: boolean): Promise<boolean> => invokeValue<boolean>("pill_card", { open }),
  minutesFromPill: (action: string): Promise<void> => invokeNothing("minutes_from_pill", { action }),
  openMicrophoneSettingsFromPill: (): Promise<void> => invokeNothing("open_microphone_settings_from_pill", {}),
  captureShortcuts: (): Promise<ShortcutChoice[]> => invokeValue<ShortcutChoice[]>("capture_shortcuts", {}),
  captureShortcutSet: (id: string, binding: string): Promise<CommandResult<ShortcutChoice[]>> => invokeFallible<ShortcutChoice[]>("capture_shortcut_set", { id, binding }),
  captureShortcutReset: (id: string): Promise<CommandResult<ShortcutChoice[]>> => invokeFallible<ShortcutChoice[]>("capture_shortcut_reset", { id }),
  historyRescueTakeNotice: (): Promise<string | null> => invokeValue<string | null>("history_rescue_take_notice", {}),
  historyWouldDelete: (period: string, limit: number): Promise<CommandResult<number>> => invokeFallible<number>("history_would_delete", { period, limit }),
  settingsRescueTakeNotice: (): Promise<Rescue | null> => invokeValue<Rescue | null>("settings_rescue_take_notice", {}),
  openHomeFromPill: (): Promise<void> => invokeNothing("open_home_from_pill", {}),
  /** Show the saved file in the file manager. */
  videoReveal: (): Promise<CommandResult<null>> => invokeFallible<null>("video_reveal", {}),
  getVideoSettings: (): Promise<VideoSettings> => invokeValue<VideoSettings>("get_video_settings", {}),
  setVideoKeepDays: (mode: RecordingMode, days: number | null): Promise<void> => invokeNothing("set_video_keep_days", { mode, days }),
  /** Write a transcript next to every recording, or don't. */
  setVideoTranscribe: (transcribe: boolean): Promise<void> => invokeNothing("set_video_transcribe", { transcribe }),
  setVideoExtra: (name: string, on: boolean): Promise<CommandResult<null>> => invokeFallible<null>("set_video_extra", { name, on }),
  setVideoOption: (name: string, value: string | null): Promise<CommandResult<null>> => invokeFallible<null>("set_video_option", { name, value }),
  /** The microphones and cameras plugged in now, for the chooser's menus. */
  videoDevices: (): Promise<CommandResult<Devices>> => invokeFallible<Devices>("video_devices", {}),
  chooseVideoSaveDir: (): Promise<CommandResult<string | null>> => invokeFallible<string | null>("choose_video_save_dir", {}),
  /** The folder Save uses now, for Settings. */
  videoSaveDir: (): Promise<string | null> => invokeValue<string | null>("video_save_dir", {}),
  /** Edit on the card: open the editor on the card's recording. */
  videoStudioOpen: (): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_open", {}),
  videoStudioData: (): Promise<CommandResult<StudioData>> => invokeFallible<StudioData>("video_studio_data", {}),
  videoStudioExport: (spec: StudioExportSpec, options: StudioExportOptions | null): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_export", { spec, options }),
  videoStudioClose: (): Promise<void> => invokeNothing("video_studio_close", {}),
  videoStudioPreview: (spec: StudioExportSpec): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_preview", { spec }),
  videoStudioPreviewRect: (x: number, y: number, width: number, height: number, radius: number): Promise<void> => invokeNothing("video_studio_preview_rect", { x, y, width, height, radius }),
  videoStudioPlay: (): Promise<void> => invokeNothing("video_studio_play", {}),
  videoStudioPause: (): Promise<void> => invokeNothing("video_studio_pause", {}),
  videoStudioSeek: (seconds: number): Promise<void> => invokeNothing("video_studio_seek", { seconds }),
  videoStudioSave: (spec: StudioExportSpec): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_save", { spec }),
  videoStudioTakeVersion: (): Promise<CommandResult<StudioVersion | null>> => invokeFallible<StudioVersion | null>("video_studio_take_version", {}),
  videoStudioBackToEarlier: (): Promise<CommandResult<StudioVersion | null>> => invokeFallible<StudioVersion | null>("video_studio_back_to_earlier", {}),
  videoStudioCancelExport: (): Promise<void> => invokeNothing("video_studio_cancel_export", {}),
  /** Copy the video just exported, as the card's Copy does. */
  videoStudioCopyExport: (): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_copy_export", {}),
  /** Show the video just exported in the file manager. */
  videoStudioRevealExport: (): Promise<CommandResult<null>> => invokeFallible<null>("video_studio_reveal_export", {}),
  videoStudioSaveExportAs: (): Promise<CommandResult<boolean>> => invokeFallible<boolean>("video_studio_save_export_as", {}),
  videoStudioFonts: (): Promise<string[]> => invokeValue<string[]>("video_studio_fonts", {}),
  videoStudioWallpapers: (): Promise<StudioWallpaper[]> => invokeValue<StudioWallpaper[]>("video_studio_wallpapers", {}),
  backdropPicture: (file: string, longest: number): Promise<CommandResult<string>> => invokeFallible<string>("backdrop_picture", { file, longest }),
  clipboardPanelData: (query: string, kind: ClipKind | null, limit: number | null): Promise<CommandResult<PanelData>> => invokeFallible<PanelData>("clipboard_panel_data", { query, kind, limit }),
  clipboardPaste: (id: number, plain: boolean): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_paste", { id, plain }),
  clipboardCopy: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_copy", { id }),
  clipboardOpen: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_open", { id }),
  clipboardEdit: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_edit", { id }),
  clipboardShowInPravik: (route: string, item: string | null): Promise<void> => invokeNothing("clipboard_show_in_pravik", { route, item }),
  clipboardSetPinned: (id: number, pinned: boolean): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_set_pinned", { id, pinned }),
  clipboardDelete: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("clipboard_delete", { id }),
  clipboardClear: (): Promise<CommandResult<number>> => invokeFallible<number>("clipboard_clear", {}),
  clipboardClose: (): Promise<void> => invokeNothing("clipboard_close", {}),
  clipboardSetPaused: (paused: boolean): Promise<void> => invokeNothing("clipboard_set_paused", { paused }),
  /** The panel's page has loaded; it can be shown now. */
  clipboardWindowReady: (): Promise<void> => invokeNothing("clipboard_window_ready", {}),
  getClipboardSettings: (): Promise<ClipboardSettings> => invokeValue<ClipboardSettings>("get_clipboard_settings", {}),
  setClipboardSettings: (settings: ClipboardSettings): Promise<CommandResult<null>> => invokeFallible<null>("set_clipboard_settings", { settings }),
  /** The recordings to show, newest first. */
  recordingsList: (): Promise<CommandResult<RecordingsList>> => invokeFallible<RecordingsList>("recordings_list", {}),
  recordingCopy: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_copy", { path }),
  recordingEdit: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_edit", { path }),
  recordingEditVersion: (recording: string, exported: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_edit_version", { recording, exported }),
  /** Open: the file in the Mac's default app for it. */
  recordingOpen: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_open", { path }),
  recordingExportSaveAs: (path: string, filterName: string): Promise<CommandResult<string | null>> => invokeFallible<string | null>("recording_export_save_as", { path, filterName }),
  recordingSave: (path: string): Promise<CommandResult<RecordingItem>> => invokeFallible<RecordingItem>("recording_save", { path }),
  recordingDelete: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_delete", { path }),
  /** Show the recording in the file manager. */
  recordingReveal: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_reveal", { path }),
  recordingTranscribe: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("recording_transcribe", { path }),
  /** The address the web view's media player reads the recording from, in parts. */
  recordingPlayerUrl: (path: string): Promise<CommandResult<string>> => invokeFallible<string>("recording_player_url", { path }),
  onboardingPractice: (token: number, cloud: boolean): Promise<void> => invokeNothing("onboarding_practice", { token, cloud }),
  onboardingDrawing: (): Promise<string> => invokeValue<string>("onboarding_drawing", {}),
  onboardingMemoryGib: (): Promise<number | null> => invokeValue<number | null>("onboarding_memory_gib", {}),
  onboardingCopyScreenshot: (): Promise<CommandResult<null>> => invokeFallible<null>("onboarding_copy_screenshot", {}),
  onboardingPastePractice: (token: number): Promise<CommandResult<null>> => invokeFallible<null>("onboarding_paste_practice", { token }),
  onboardingWindow: (setup: boolean): Promise<CommandResult<null>> => invokeFallible<null>("onboarding_window", { setup }),
  /** Whether set-up has ended on this computer, finished or skipped. */
  onboardingEnded: (): Promise<boolean> => invokeValue<boolean>("onboarding_ended", {}),
  onboardingRestart: (replayStep: string | null): Promise<void> => invokeNothing("onboarding_restart", { replayStep }),
  onboardingTakeReplayStep: (): Promise<string | null> => invokeValue<string | null>("onboarding_take_replay_step", {}),
  onboardingAvPermission: (camera: boolean): Promise<string> => invokeValue<string>("onboarding_av_permission", { camera }),
  onboardingOpenPermission: (kind: string): Promise<CommandResult<null>> => invokeFallible<null>("onboarding_open_permission", { kind }),
  /** What set-up is fetching, for a page that has just opened. */
  onboardingModel: (): Promise<SetupModel> => invokeValue<SetupModel>("onboarding_model", {}),
  onboardingModelWant: (model: string, chosen: boolean): Promise<CommandResult<SetupModel>> => invokeFallible<SetupModel>("onboarding_model_want", { model, chosen }),
  screenshotsList: (): Promise<CommandResult<Screenshot[]>> => invokeFallible<Screenshot[]>("screenshots_list", {}),
  screenshotsCopy: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("screenshots_copy", { path }),
  screenshotsEdit: (path: string): Promise<CommandResult<null>> => invokeFallible<null>("screenshots_edit", { path }),
  screenshotsSave: (path: string): Promise<CommandResult<string>> => invokeFallible<string>("screenshots_save", { path }),
  screenshotsSaveAs: (path: string): Promise<CommandResult<string | null>> => invokeFallible<string | null>("screenshots_save_as", { path }),
  /** What the window shows: the update that is ready, if one is. */
  updateState: (): Promise<UpdateState> => invokeValue<UpdateState>("update_state", {}),
  updateInstall: (): Promise<CommandResult<null>> => invokeFallible<null>("update_install", {}),
  feedbackSend: (text: string, files: FeedbackFile[]): Promise<CommandResult<FeedbackSent>> => invokeFallible<FeedbackSent>("feedback_send", { text, files }),
  feedbackAnswer: (reportId: string, answer: string): Promise<CommandResult<null>> => invokeFallible<null>("feedback_answer", { reportId, answer }),
  /** How every report still going stands, and those done this run. */
  feedbackProgress: (): Promise<FeedbackProgress> => invokeValue<FeedbackProgress>("feedback_progress", {}),
  changeBinding: (id: string, binding: string): Promise<CommandResult<BindingResponse>> => invokeFallible<BindingResponse>("change_binding", { id, binding }),
  resetBinding: (id: string): Promise<CommandResult<BindingResponse>> => invokeFallible<BindingResponse>("reset_binding", { id }),
  changeShortcutActivationSetting: (activation: ShortcutActivation): Promise<CommandResult<null>> => invokeFallible<null>("change_shortcut_activation_setting", { activation }),
  changeHoldThresholdMsSetting: (ms: number): Promise<CommandResult<null>> => invokeFallible<null>("change_hold_threshold_ms_setting", { ms }),
  changeAudioFeedbackSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_audio_feedback_setting", { enabled }),
  changeAudioFeedbackVolumeSetting: (volume: number): Promise<CommandResult<null>> => invokeFallible<null>("change_audio_feedback_volume_setting", { volume }),
  changeSoundThemeSetting: (theme: string): Promise<CommandResult<null>> => invokeFallible<null>("change_sound_theme_setting", { theme }),
  changeThemeSetting: (theme: string): Promise<CommandResult<null>> => invokeFallible<null>("change_theme_setting", { theme }),
  changeStartHiddenSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_start_hidden_setting", { enabled }),
  changeAutostartSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_autostart_setting", { enabled }),
  changeTranslateToEnglishSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_translate_to_english_setting", { enabled }),
  changeSelectedLanguageSetting: (language: string): Promise<CommandResult<null>> => invokeFallible<null>("change_selected_language_setting", { language }),
  changeOverlayPositionSetting: (position: string): Promise<CommandResult<null>> => invokeFallible<null>("change_overlay_position_setting", { position }),
  changeOverlayStyleSetting: (style: string): Promise<CommandResult<null>> => invokeFallible<null>("change_overlay_style_setting", { style }),
  changeDebugModeSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_debug_mode_setting", { enabled }),
  changeWordCorrectionThresholdSetting: (threshold: number): Promise<CommandResult<null>> => invokeFallible<null>("change_word_correction_threshold_setting", { threshold }),
  changeExtraRecordingBufferSetting: (ms: number): Promise<CommandResult<null>> => invokeFallible<null>("change_extra_recording_buffer_setting", { ms }),
  changePasteDelayMsSetting: (ms: number): Promise<CommandResult<null>> => invokeFallible<null>("change_paste_delay_ms_setting", { ms }),
  changePasteDelayAfterMsSetting: (ms: number): Promise<CommandResult<null>> => invokeFallible<null>("change_paste_delay_after_ms_setting", { ms }),
  changeReliablePasteSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_reliable_paste_setting", { enabled }),
  changePasteMethodSetting: (method: string): Promise<CommandResult<null>> => invokeFallible<null>("change_paste_method_setting", { method }),
  getAvailableTypingTools: (): Promise<string[]> => invokeValue<string[]>("get_available_typing_tools", {}),
  changeTypingToolSetting: (tool: string): Promise<CommandResult<null>> => invokeFallible<null>("change_typing_tool_setting", { tool }),
  changeExternalScriptPathSetting: (path: string | null): Promise<CommandResult<null>> => invokeFallible<null>("change_external_script_path_setting", { path }),
  changeClipboardHandlingSetting: (handling: string): Promise<CommandResult<null>> => invokeFallible<null>("change_clipboard_handling_setting", { handling }),
  changeAutoSubmitSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_auto_submit_setting", { enabled }),
  changeAutoSubmitKeySetting: (key: string): Promise<CommandResult<null>> => invokeFallible<null>("change_auto_submit_key_setting", { key }),
  changePostProcessEnabledSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_post_process_enabled_setting", { enabled }),
  changeExperimentalEnabledSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_experimental_enabled_setting", { enabled }),
  changePostProcessBaseUrlSetting: (providerId: string, baseUrl: string): Promise<CommandResult<null>> => invokeFallible<null>("change_post_process_base_url_setting", { providerId, baseUrl }),
  changePostProcessApiKeySetting: (providerId: string, apiKey: string): Promise<CommandResult<null>> => invokeFallible<null>("change_post_process_api_key_setting", { providerId, apiKey }),
  changePostProcessModelSetting: (providerId: string, model: string): Promise<CommandResult<null>> => invokeFallible<null>("change_post_process_model_setting", { providerId, model }),
  setPostProcessProvider: (providerId: string): Promise<CommandResult<null>> => invokeFallible<null>("set_post_process_provider", { providerId }),
  fetchPostProcessModels: (providerId: string): Promise<CommandResult<string[]>> => invokeFallible<string[]>("fetch_post_process_models", { providerId }),
  addPostProcessPrompt: (name: string, prompt: string): Promise<CommandResult<LLMPrompt>> => invokeFallible<LLMPrompt>("add_post_process_prompt", { name, prompt }),
  updatePostProcessPrompt: (id: string, name: string, prompt: string): Promise<CommandResult<null>> => invokeFallible<null>("update_post_process_prompt", { id, name, prompt }),
  deletePostProcessPrompt: (id: string): Promise<CommandResult<null>> => invokeFallible<null>("delete_post_process_prompt", { id }),
  setPostProcessSelectedPrompt: (id: string): Promise<CommandResult<null>> => invokeFallible<null>("set_post_process_selected_prompt", { id }),
  updateCustomWords: (words: string[]): Promise<CommandResult<null>> => invokeFallible<null>("update_custom_words", { words }),
  /** Saves the Vocabulary page's replacements, without blank or padded phrases. */
  updateWordReplacements: (replacements: WordReplacement[]): Promise<CommandResult<null>> => invokeFallible<null>("update_word_replacements", { replacements }),
  /** The Vocabulary page's suggested Replacements, from your recent dictations. */
  vocabularyMishearings: (): Promise<CommandResult<Mishearing[]>> => invokeFallible<Mishearing[]>("vocabulary_mishearings", {}),
  dismissMishearing: (word: string, heard: string): Promise<CommandResult<null>> => invokeFallible<null>("dismiss_mishearing", { word, heard }),
  suspendAllBindings: (): Promise<CommandResult<null>> => invokeFallible<null>("suspend_all_bindings", {}),
  /** Re-register all bindings after the user has finished recording. */
  resumeAllBindings: (): Promise<CommandResult<null>> => invokeFallible<null>("resume_all_bindings", {}),
  changeMuteWhileRecordingSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_mute_while_recording_setting", { enabled }),
  changeAppendTrailingSpaceSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_append_trailing_space_setting", { enabled }),
  changeLazyStreamCloseSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_lazy_stream_close_setting", { enabled }),
  changeVadEnabledSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_vad_enabled_setting", { enabled }),
  changeVadBackendSetting: (backend: VadBackend): Promise<CommandResult<null>> => invokeFallible<null>("change_vad_backend_setting", { backend }),
  changeFillerWordRemovalEnabledSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_filler_word_removal_enabled_setting", { enabled }),
  changeAppLanguageSetting: (language: string): Promise<CommandResult<null>> => invokeFallible<null>("change_app_language_setting", { language }),
  changeUpdateChecksSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_update_checks_setting", { enabled }),
  changeShowWhatsNewOnUpdateSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_show_whats_new_on_update_setting", { enabled }),
  changeWhatsNewLastSeenVersionSetting: (version: string): Promise<CommandResult<null>> => invokeFallible<null>("change_whats_new_last_seen_version_setting", { version }),
  changeKeyboardImplementationSetting: (implementation: string): Promise<CommandResult<ImplementationChangeResult>> => invokeFallible<ImplementationChangeResult>("change_keyboard_implementation_setting", { implementation }),
  getKeyboardImplementation: (): Promise<string> => invokeValue<string>("get_keyboard_implementation", {}),
  changeShowTrayIconSetting: (enabled: boolean): Promise<CommandResult<null>> => invokeFallible<null>("change_show_tray_icon_setting", { enabled }),
  changeTranscribeAcceleratorSetting: (accelerator: TranscribeAcceleratorSetting): Promise<CommandResult<null>> => invokeFallible<null>("change_transcribe_accelerator_setting", { accelerator }),
  changeZodAcceleratorSetting: (accelerator: ZodAcceleratorSetting): Promise<CommandResult<null>> => invokeFallible<null>("change_zod_accelerator_setting", { accelerator }),
  changeTranscribeGpuDevice: (device: string | null): Promise<CommandResult<null>> => invokeFallible<null>("change_transcribe_gpu_device", { device }),
  getAvailableAccelerators: (): Promise<AvailableAccelerators> => invokeValue<AvailableAccelerators>("get_available_accelerators", {}),
  startVakroKeysRecording: (bindingId: string): Promise<CommandResult<null>> => invokeFallible<null>("start_vakro_keys_recording", { bindingId }),
  stopVakroKeysRecording: (): Promise<CommandResult<null>> => invokeFallible<null>("stop_vakro_keys_recording", {}),
  getSecureInputStatus: (): Promise<SecureInputStatus> => invokeValue<SecureInputStatus>("get_secure_input_status", {}),
  runKeyboardDiagnostic: (durationSecs: number | null): Promise<CommandResult<KeyboardDiagnosticReport>> => invokeFallible<KeyboardDiagnosticReport>("run_keyboard_diagnostic", { durationSecs }),
  triggerUpdateCheck: (): Promise<CommandResult<null>> => invokeFallible<null>("trigger_update_check", {}),
  showMainWindowCommand: (): Promise<CommandResult<null>> => invokeFallible<null>("show_main_window_command", {}),
  cancelOperation: (): Promise<void> => invokeNothing("cancel_operation", {}),
  isPortable: (): Promise<boolean> => invokeValue<boolean>("is_portable", {}),
  isUpdateChecksLocked: (): Promise<boolean> => invokeValue<boolean>("is_update_checks_locked", {}),
  getAppDirPath: (): Promise<CommandResult<string>> => invokeFallible<string>("get_app_dir_path", {}),
  getAppSettings: (): Promise<CommandResult<AppSettings>> => invokeFallible<AppSettings>("get_app_settings", {}),
  getDefaultSettings: (): Promise<CommandResult<AppSettings>> => invokeFallible<AppSettings>("get_default_settings", {}),
  getLogDirPath: (): Promise<CommandResult<string>> => invokeFallible<string>("get_log_dir_path", {}),
  setLogLevel: (level: LogLevel): Promise<CommandResult<null>> => invokeFallible<null>("set_log_level", { level }),
  openRecordingsFolder: (): Promise<CommandResult<null>> => invokeFallible<null>("open_recordings_folder", {}),
  openLogDir: (): Promise<CommandResult<null>> => invokeFallible<null>("open_log_dir", {}),
  openAppDataDir: (): Promise<CommandResult<null>> => invokeFallible<null>("open_app_data_dir", {}),
  checkAppleIntelligenceAvailable: (): Promise<boolean> => invokeValue<boolean>("check_apple_intelligence_available", {}),
  initializeInputSimulator: (): Promise<CommandResult<null>> => invokeFallible<null>("initialize_input_simulator", {}),
  /** How pastes reach the window in front (path: x11, virtual_keyboard, portal or clipboard; why), whether the dictation key reaches Pravik (dictation_key: listening, refused or unavailable), whether the capture keys can (capture_keys: listening or unavailable) and which are refused (capture_keys_refused: their ids, space-separated) and how this desktop gives a command a key (shortcut_advice). */
  getDesktopInput: (): Promise<Record<string, string>> => invokeValue<Record<string, string>>("get_desktop_input", {}),
  initializeShortcuts: (): Promise<CommandResult<null>> => invokeFallible<null>("initialize_shortcuts", {}),
  getAvailableModels: (): Promise<CommandResult<ModelInfo[]>> => invokeFallible<ModelInfo[]>("get_available_models", {}),
  getModelInfo: (modelId: string): Promise<CommandResult<ModelInfo | null>> => invokeFallible<ModelInfo | null>("get_model_info", { modelId }),
  downloadModel: (modelId: string): Promise<CommandResult<null>> => invokeFallible<null>("download_model", { modelId }),
  deleteModel: (modelId: string): Promise<CommandResult<null>> => invokeFallible<null>("delete_model", { modelId }),
  cancelDownload: (modelId: string): Promise<CommandResult<null>> => invokeFallible<null>("cancel_download", { modelId }),
  setActiveModel: (modelId: string): Promise<CommandResult<null>> => invokeFallible<null>("set_active_model", { modelId }),
  getCurrentModel: (): Promise<CommandResult<string>> => invokeFallible<string>("get_current_model", {}),
  getTranscriptionModelStatus: (): Promise<CommandResult<string | null>> => invokeFallible<string | null>("get_transcription_model_status", {}),
  isModelLoading: (): Promise<CommandResult<boolean>> => invokeFallible<boolean>("is_model_loading", {}),
  rescanLocalModels: (): Promise<CommandResult<null>> => invokeFallible<null>("rescan_local_models", {}),
  updateMicrophoneMode: (alwaysOn: boolean): Promise<CommandResult<null>> => invokeFallible<null>("update_microphone_mode", { alwaysOn }),
  getMicrophoneMode: (): Promise<CommandResult<boolean>> => invokeFallible<boolean>("get_microphone_mode", {}),
  getWindowsMicrophonePermissionStatus: (): Promise<WindowsMicrophonePermissionStatus> => invokeValue<WindowsMicrophonePermissionStatus>("get_windows_microphone_permission_status", {}),
  openMicrophonePrivacySettings: (): Promise<CommandResult<null>> => invokeFallible<null>("open_microphone_privacy_settings", {}),
  getAvailableMicrophones: (): Promise<CommandResult<AudioDevice[]>> => invokeFallible<AudioDevice[]>("get_available_microphones", {}),
  setSelectedMicrophone: (deviceName: string): Promise<CommandResult<null>> => invokeFallible<null>("set_selected_microphone", { deviceName }),
  getSelectedMicrophone: (): Promise<CommandResult<string>> => invokeFallible<string>("get_selected_microphone", {}),
  getAvailableOutputDevices: (): Promise<CommandResult<AudioDevice[]>> => invokeFallible<AudioDevice[]>("get_available_output_devices", {}),
  setSelectedOutputDevice: (deviceName: string): Promise<CommandResult<null>> => invokeFallible<null>("set_selected_output_device", { deviceName }),
  getSelectedOutputDevice: (): Promise<CommandResult<string>> => invokeFallible<string>("get_selected_output_device", {}),
  playTestSound: (soundType: string): Promise<void> => invokeNothing("play_test_sound", { soundType }),
  checkCustomSounds: (): Promise<CustomSounds> => invokeValue<CustomSounds>("check_custom_sounds", {}),
  setClamshellMicrophone: (deviceName: string): Promise<CommandResult<null>> => invokeFallible<null>("set_clamshell_microphone", { deviceName }),
  getClamshellMicrophone: (): Promise<CommandResult<string>> => invokeFallible<string>("get_clamshell_microphone", {}),
  isRecording: (): Promise<boolean> => invokeValue<boolean>("is_recording", {}),
  getMicrophoneChannels: (deviceName: string): Promise<CommandResult<number>> => invokeFallible<number>("get_microphone_channels", { deviceName }),
  setSelectedChannel: (channel: number | null): Promise<CommandResult<null>> => invokeFallible<null>("set_selected_channel", { channel }),
  setModelUnloadTimeout: (timeout: ModelUnloadTimeout): Promise<void> => invokeNothing("set_model_unload_timeout", { timeout }),
  getModelLoadStatus: (): Promise<CommandResult<ModelLoadStatus>> => invokeFallible<ModelLoadStatus>("get_model_load_status", {}),
  unloadModelManually: (): Promise<CommandResult<null>> => invokeFallible<null>("unload_model_manually", {}),
  getHistoryEntries: (cursor: number | null, limit: number | null): Promise<CommandResult<PaginatedHistory>> => invokeFallible<PaginatedHistory>("get_history_entries", { cursor, limit }),
  toggleHistoryEntrySaved: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("toggle_history_entry_saved", { id }),
  getAudioFilePath: (fileName: string): Promise<CommandResult<string>> => invokeFallible<string>("get_audio_file_path", { fileName }),
  deleteHistoryEntry: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("delete_history_entry", { id }),
  retryHistoryEntryTranscription: (id: number): Promise<CommandResult<null>> => invokeFallible<null>("retry_history_entry_transcription", { id }),
  updateHistoryLimit: (limit: number): Promise<CommandResult<null>> => invokeFallible<null>("update_history_limit", { limit }),
  updateRecordingRetentionPeriod: (period: string): Promise<CommandResult<null>> => invokeFallible<null>("update_recording_retention_period", { period }),
  isLaptop: (): Promise<CommandResult<boolean>> => invokeFallible<boolean>("is_laptop", {}),
};

/** Every event the native side sends, by name, with the type of its payload. */
export interface EventPayloads {
  /** A dictation was added, changed, deleted or pinned. */
  "history-update-payload": HistoryUpdatePayload;
  /** The live text of a streaming dictation. */
  "stream-text-event": StreamTextEvent;
  /** A streaming dictation listens or works. */
  "stream-phase-event": StreamPhaseEvent;
  "settings-changed": SettingsChanged;
  "theme-changed": Theme;
  "post-process-base-url-changed": BaseUrlChanged;
  /** The capture shortcuts as they are now. */
  "capture-shortcuts-changed": ShortcutChoice[];
  "secure-input-changed": SecureInputStatus;
  /** Sent only to the window that captures. */
  "vakro-keys-event": KeyEventPayload;
  "shell-go": ShellGo;
  "check-for-updates": null;
  /** The Updates page should be shown. */
  "update-open": null;
  "update-state": UpdateState;
  "feedback-progress": FeedbackProgress;
  /** The clipboard history has a new clip. */
  "clip-added": null;
  /** The cloud minutes, engine or key changed: read the cloud state again. */
  "cloud-changed": null;
  /** The word of a notice about a recording to show in the main window. */
  "video-notice": string;
  "video-guide": JobState;
  /** A recording in the Recordings list has a still picture now: its path. */
  "video-still": string;
  "video-transcript": JobState;
  /** Sent by the shell's log service. */
  "log://log": PageLogRecord;
  /** The pill shows this state ("recording", "transcribing" ...). */
  "show-overlay": string;
  "hide-overlay": null;
  "pill-placed": null;
  /** The microphone is open and the recording has begun. */
  "recording-ready": null;
  /** The microphone failed (its message) or a dictation could not start (its reason). */
  "recording-error": string | RecordingError;
  "transcription-error": string;
  "paste-error": null;
  /** The microphone's band levels, 0..1, at most every 33 ms. */
  "mic-level": number[];
  /** The microphone has heard nothing for a while (true) or hears again. */
  "mic-silent": boolean;
  /** The word of the notice the pill shows. */
  "overlay-notice": string;
  "overlay-working-notice": WorkingNotice;
  /** How far the model on its way has come, while a dictation waits. */
  "overlay-model-percent": number;
  "overlay-hover": PointerInside;
  "story-pointer": StoryPointer;
  "story-hover": PointerInside;
  /** A new dictation starts with no captures. */
  "story-reset": null;
  "story-shot-added": StoryShotAdded;
  /** [session, shot number] */
  "story-shot-removed": [number, number];
  "story-text-added": StoryTextAdded;
  /** [session, text id] */
  "story-text-removed": [number, number];
  "story-marker": StoryInkMode;
  "story-large-show": LargeShot;
  "story-large-closed": null;
  "onboarding-model": SetupModel;
  "onboarding-shortcut-pressed": boolean;
  /** [practice token, recording, held] */
  "onboarding-recording": [number, boolean] | [number, boolean, boolean];
  "onboarding-mic-level": number[];
  /** [practice token, text, pieces]; an empty text without pieces when nothing was heard. */
  "onboarding-dictation": [number, string] | [number, string, PracticePiece[]];
  /** [practice token, what changed, the pieces now]: a practice capture was added or removed. */
  "onboarding-added": [number, string, PracticePiece[]];
  /** The practice dictation of this token was cancelled. */
  "onboarding-cancelled": number;
  /** The practice screenshot's file. */
  "onboarding-screenshot": string;
  "onboarding-copied-text": string;
  /** The annotated picture's file. */
  "onboarding-annotation": string;
  "model-state-changed": ModelStateEvent;
  "models-updated": null;
  "model-deleted": string;
  "model-download-progress": DownloadProgress;
  /** A download tries again after a failed attempt. */
  "model-download-retry": DownloadRetry;
  "model-download-complete": string;
  "model-download-cancelled": string;
  "model-download-failed": ModelFailure;
  "model-verification-started": string;
  "model-verification-completed": string;
  "model-extraction-started": string;
  "model-extraction-completed": string;
  "model-extraction-failed": ModelFailure;
  "editor-capture": null;
  "editor-close-asked": null;
  "video-bar-state": BarState;
  "video-card-open": null;
  "video-chooser-open": null;
  /** The display picked in another chooser; null: none. */
  "video-chooser-picked": number | null;
  /** The number to show; 0 ends the countdown. */
  "video-countdown": number;
  /** Whether the studio opens after the take. */
  "video-countdown-starts": boolean;
  "video-outline": ScreenBox;
  "video-ink-mode": InkMode;
  "video-ink-clear": null;
  "video-studio-open": null;
  /** The recording's words changed: read them again. */
  "video-studio-words": null;
  /** A message of the preview's player. */
  "video-studio-preview": Record<string, JsonValue>;
  "video-studio-progress": StudioExportProgress;
  "video-studio-done": StudioExportDone;
  /** "cancelled", or what went wrong. */
  "video-studio-error": string;
}

export type EventName = keyof EventPayloads;

export const events = {
  historyUpdatePayload: typedEvent<HistoryUpdatePayload>("history-update-payload"),
  streamTextEvent: typedEvent<StreamTextEvent>("stream-text-event"),
  streamPhaseEvent: typedEvent<StreamPhaseEvent>("stream-phase-event"),
  settingsChanged: typedEvent<SettingsChanged>("settings-changed"),
  themeChanged: typedEvent<Theme>("theme-changed"),
  postProcessBaseUrlChanged: typedEvent<BaseUrlChanged>("post-process-base-url-changed"),
  captureShortcutsChanged: typedEvent<ShortcutChoice[]>("capture-shortcuts-changed"),
  secureInputChanged: typedEvent<SecureInputStatus>("secure-input-changed"),
  vakroKeysEvent: typedEvent<KeyEventPayload>("vakro-keys-event"),
  shellGo: typedEvent<ShellGo>("shell-go"),
  checkForUpdates: typedEvent<null>("check-for-updates"),
  updateOpen: typedEvent<null>("update-open"),
  updateState: typedEvent<UpdateState>("update-state"),
  feedbackProgress: typedEvent<FeedbackProgress>("feedback-progress"),
  clipAdded: typedEvent<null>("clip-added"),
  cloudChanged: typedEvent<null>("cloud-changed"),
  videoNotice: typedEvent<string>("video-notice"),
  videoGuide: typedEvent<JobState>("video-guide"),
  videoStill: typedEvent<string>("video-still"),
  videoTranscript: typedEvent<JobState>("video-transcript"),
  logLog: typedEvent<PageLogRecord>("log://log"),
  showOverlay: typedEvent<string>("show-overlay"),
  hideOverlay: typedEvent<null>("hide-overlay"),
  pillPlaced: typedEvent<null>("pill-placed"),
  recordingReady: typedEvent<null>("recording-ready"),
  recordingError: typedEvent<string | RecordingError>("recording-error"),
  transcriptionError: typedEvent<string>("transcription-error"),
  pasteError: typedEvent<null>("paste-error"),
  micLevel: typedEvent<number[]>("mic-level"),
  micSilent: typedEvent<boolean>("mic-silent"),
  overlayNotice: typedEvent<string>("overlay-notice"),
  overlayWorkingNotice: typedEvent<WorkingNotice>("overlay-working-notice"),
  overlayModelPercent: typedEvent<number>("overlay-model-percent"),
  overlayHover: typedEvent<PointerInside>("overlay-hover"),
  storyPointer: typedEvent<StoryPointer>("story-pointer"),
  storyHover: typedEvent<PointerInside>("story-hover"),
  storyReset: typedEvent<null>("story-reset"),
  storyShotAdded: typedEvent<StoryShotAdded>("story-shot-added"),
  storyShotRemoved: typedEvent<[number, number]>("story-shot-removed"),
  storyTextAdded: typedEvent<StoryTextAdded>("story-text-added"),
  storyTextRemoved: typedEvent<[number, number]>("story-text-removed"),
  storyMarker: typedEvent<StoryInkMode>("story-marker"),
  storyLargeShow: typedEvent<LargeShot>("story-large-show"),
  storyLargeClosed: typedEvent<null>("story-large-closed"),
  onboardingModel: typedEvent<SetupModel>("onboarding-model"),
  onboardingShortcutPressed: typedEvent<boolean>("onboarding-shortcut-pressed"),
  onboardingRecording: typedEvent<[number, boolean] | [number, boolean, boolean]>("onboarding-recording"),
  onboardingMicLevel: typedEvent<number[]>("onboarding-mic-level"),
  onboardingDictation: typedEvent<[number, string] | [number, string, PracticePiece[]]>("onboarding-dictation"),
  onboardingAdded: typedEvent<[number, string, PracticePiece[]]>("onboarding-added"),
  onboardingCancelled: typedEvent<number>("onboarding-cancelled"),
  onboardingScreenshot: typedEvent<string>("onboarding-screenshot"),
  onboardingCopiedText: typedEvent<string>("onboarding-copied-text"),
  onboardingAnnotation: typedEvent<string>("onboarding-annotation"),
  modelStateChanged: typedEvent<ModelStateEvent>("model-state-changed"),
  modelsUpdated: typedEvent<null>("models-updated"),
  modelDeleted: typedEvent<string>("model-deleted"),
  modelDownloadProgress: typedEvent<DownloadProgress>("model-download-progress"),
  modelDownloadRetry: typedEvent<DownloadRetry>("model-download-retry"),
  modelDownloadComplete: typedEvent<string>("model-download-complete"),
  modelDownloadCancelled: typedEvent<string>("model-download-cancelled"),
  modelDownloadFailed: typedEvent<ModelFailure>("model-download-failed"),
  modelVerificationStarted: typedEvent<string>("model-verification-started"),
  modelVerificationCompleted: typedEvent<string>("model-verification-completed"),
  modelExtractionStarted: typedEvent<string>("model-extraction-started"),
  modelExtractionCompleted: typedEvent<string>("model-extraction-completed"),
  modelExtractionFailed: typedEvent<ModelFailure>("model-extraction-failed"),
  editorCapture: typedEvent<null>("editor-capture"),
  editorCloseAsked: typedEvent<null>("editor-close-asked"),
  videoBarState: typedEvent<BarState>("video-bar-state"),
  videoCardOpen: typedEvent<null>("video-card-open"),
  videoChooserOpen: typedEvent<null>("video-chooser-open"),
  videoChooserPicked: typedEvent<number | null>("video-chooser-picked"),
  videoCountdown: typedEvent<number>("video-countdown"),
  videoCountdownStarts: typedEvent<boolean>("video-countdown-starts"),
  videoOutline: typedEvent<ScreenBox>("video-outline"),
  videoInkMode: typedEvent<InkMode>("video-ink-mode"),
  videoInkClear: typedEvent<null>("video-ink-clear"),
  videoStudioOpen: typedEvent<null>("video-studio-open"),
  videoStudioWords: typedEvent<null>("video-studio-words"),
  videoStudioPreview: typedEvent<Record<string, JsonValue>>("video-studio-preview"),
  videoStudioProgress: typedEvent<StudioExportProgress>("video-studio-progress"),
  videoStudioDone: typedEvent<StudioExportDone>("video-studio-done"),
  videoStudioError: typedEvent<string>("video-studio-error"),
};
