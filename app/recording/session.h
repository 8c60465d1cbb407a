// The one screen-recording session of the process: its phase, what is recorded and where, the
// running recorder, the recording clock, the recorder's warnings and the takes, all behind one lock.
// Around it: the control bar's state, the start with its countdown, the bar's actions, the stop
// with its watchdog, the recorder's events and the notices. Window work, sounds and the features
// other parts of the application build (ink, camera bubble, finishing a take) are reached through
// `SessionHooks`, so the session runs and is tested without a display.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/sounds.h"
#include "app/recording/bar_state.h"
#include "app/recording/bubble_layout.h"
#include "app/recording/clock.h"
#include "app/recording/recorder_program.h"
#include "app/recording/video_settings.h"
#include "base/result.h"

namespace pravik::recording {

// --- Phase, targets and places ----------------------------------------------------------------

std::string phase_name(Phase p);      // "idle" ... as the pages receive it
std::string phase_log_name(Phase p);  // "Idle" ... as the log writes it
std::optional<Phase> phase_from(std::string_view name);

// What to record. Area coordinates are relative to the screen's top-left corner.
struct Target {
  enum class Kind { screen, area, window } kind = Kind::screen;
  std::uint32_t display = 0;
  double x = 0, y = 0, width = 0, height = 0;
  std::uint32_t id = 0;  // window
  bool operator==(const Target&) const = default;
  static constexpr const char* kTypeName = "Target";
};

// Reads a page's target strictly: extra keys are ignored, anything else wrong is refused.
Result<Target> read_target(const nlohmann::json& j);
nlohmann::json target_json(const Target& t);
// The page's decoding: throws with the reader's message.
void from_json(const nlohmann::json& j, Target& t);
RecordTarget record_target(const Target& t);

// Where the target is on screen, in global points with the origin at the first screen's top left.
// A screen cast the desktop made for a recording: its PipeWire connection and stream node, kept
// open for as long as `keep` is held.
struct DesktopCast {
  int fd = -1;
  std::uint32_t node = 0;
  std::shared_ptr<void> keep;
};

struct TargetPlace {
  bool found = false;
  double x = 0, y = 0, width = 0, height = 0;
  std::uint32_t display = 0;
  Rect rect() const { return {x, y, width, height}; }
};

TargetPlace locate_target(const Target& t, const Shareable& listing);

// --- The recorder process as the session holds it ---------------------------------------------

struct RecorderProcess {
  pid_t pid = -1;
  std::shared_ptr<CommandWriter> input;  // none once closed
  std::optional<int> exit_status;        // once reaped
  bool told_to_discard = false;          // "stop" or "discard" was written
};

// Lets go of a recorder without waiting: "discard" when it still runs and was told nothing, its
// input closed, and a detached thread that reaps it.
void end_recorder_process(RecorderProcess p);

// --- The session --------------------------------------------------------------------------------

struct RecordingSession {
  Phase phase = Phase::idle;
  std::uint64_t session_number = 0;
  std::optional<Target> target;
  TargetPlace place;
  std::optional<std::filesystem::path> output_path;
  std::optional<RecorderProcess> recorder;
  bool segment_running = false;
  std::uint64_t segment_started_ms = 0;
  std::uint64_t recorded_before_ms = 0;
  bool recovered = false;
  std::uint64_t recovered_at_ms = 0;
  double missing_seconds = 0;
  bool started_notice = false;
  std::uint64_t started_at_ms = 0;
  bool mic_silent = false;
  bool low_disk = false;
  bool restarting = false;
  double last_take_seconds = 0;
  std::uint32_t takes_count = 0;
  bool take_dropped = false;
  bool resuming = false;
  bool dropped_any = false;
};

// The session lock and the record. Hold the lock only to read or write fields; the only outside
// actions under it are queuing a command line to the recorder and end_recorder_process.
std::mutex& session_mutex();
RecordingSession& session_locked();  // the record; call with the lock held
// With the lock held: back to idle, the recorder ended first. The number stays.
void reset_session_locked(RecordingSession& s);
// Queues a command to the session's recorder, when it holds one; call with the lock held.
void send_recorder_command_locked(RecordingSession& s, const std::string& command);

Phase video_phase();
void set_video_phase(Phase p);
std::uint64_t take_session_number();

// --- The control bar's state ------------------------------------------------------------------

nlohmann::ordered_json bar_state_json(const BarState& b);
// Built from the session at `now` (the ink part from the ink hook).
BarState build_bar_state_from(const RecordingSession& s, std::uint64_t now);
BarState build_bar_state();
// The panels' height above the bar body: 36 + warning + explanation + takes row.
std::uint32_t bar_panel_height(const BarState& b);
void emit_bar_state();
// The panels' height the bar window was last made for.
void remember_bar_height(std::uint32_t height);

// The cancel key's first press during a recording, 0 when none.
void note_escape_press();
void clear_escape_press();

// --- Geometry of the recording windows ---------------------------------------------------------

inline constexpr double kBarWidth = 340;
inline constexpr double kBarBody = 64;
inline constexpr double kBarGap = 12;
inline constexpr double kBarStrip = 36;
inline constexpr double kCountdownWidth = 340;
inline constexpr double kCountdownHeight = 240;

// Top-left of the bar body for a target inside `bounds` (the visible frame of its screen, or the
// target itself when that screen is not known), with the remembered position when it fits:
// `screen_frame` is that visible frame (none: the remembered position is never used).
std::pair<double, double> bar_body_position(const Rect& target, const Rect& bounds,
                                            const std::optional<Rect>& screen_frame,
                                            std::optional<std::pair<double, double>> remembered,
                                            bool is_area);
// The countdown window's frame centred on the target, kept inside `bounds`.
Rect countdown_frame(const Rect& target, const Rect& bounds);

// --- Sound timing --------------------------------------------------------------------------------

struct OutputFacts {
  bool found = false;
  std::uint32_t latency_ms = 0;
  bool bluetooth = false;
};
// How long the start sound needs to leave the speakers (330 to 670 ms).
std::chrono::milliseconds sound_delay(const OutputFacts& output, const std::optional<std::string>& selected);
bool names_a_device(const std::optional<std::string>& selected);

// --- Stopping ------------------------------------------------------------------------------------

// The watchdog's wait after "stop": 15 s, or 45 s plus a second per 10 s recorded when a take was
// thrown away (the recorder then joins pieces).
std::chrono::seconds watchdog_wait(bool dropped_any, std::uint64_t recorded_ms);

// --- Where the camera bubble was when the take stopped --------------------------------------------

// Where the editor draws the bubble: its centre as a share of the recorded place, its width as a
// share of the place's shorter side, and its shape.
struct CameraPlace {
  double x = 0, y = 0, size = 0;
  std::string shape = "circle";
  bool operator==(const CameraPlace&) const = default;
};
nlohmann::ordered_json camera_place_json(const CameraPlace& p);
// None when the place has no size or the bubble no width.
std::optional<CameraPlace> camera_place_from(const Rect& bubble, const TargetPlace& place,
                                             const std::string& camera_shape);
// The place noted at the last stop, taken (so it is used once); every start empties it.
std::optional<CameraPlace> take_camera_place_at_stop();

// --- Event sounds ---------------------------------------------------------------------------------

// The one set of short sounds, shared with the capture features and played through their player.
using EventSound = capture::EventSound;
std::string event_sound_resource(EventSound kind);

// --- What the session asks of the rest of the application --------------------------------------

struct PlaceWindowsInput {
  std::optional<TargetPlace> target;  // found places only
  std::optional<std::pair<double, double>> bar_position;
  std::optional<Rect> outline_screen;
  bool is_area = false;
  bool not_whole_screen = false;
  BarState bar;
};

struct SessionHooks {
  // Window steps; each runs on the main thread and its caller waits at most 5 seconds.
  std::function<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>(std::uint32_t bubble,
                                                                                  bool filmed)>
      prepare_windows;
  std::function<void(const TargetPlace&)> place_countdown;
  std::function<void()> hide_countdown;
  std::function<void(const PlaceWindowsInput&)> place_recording_windows;
  std::function<void(bool found, std::uint32_t display, std::uint32_t height)> resize_bar;
  std::function<void()> hide_recording_windows;
  std::function<void(const std::vector<Display>&)> open_chooser_windows;
  std::function<void()> hide_chooser_windows;
  // The visible frame of a screen, by display id.
  std::function<std::optional<Rect>(std::uint32_t display)> visible_frame;
  // Sounds: the start sound (true when it played) and the short event sounds.
  std::function<bool()> play_start_sound;
  std::function<void(EventSound)> play_event_sound;
  std::function<OutputFacts(const std::optional<std::string>& selected)> output_facts;
  // Whether the session may record here at all; an error text says why not.
  std::function<Status()> can_record;
  std::function<bool()> dictation_recording;
  std::function<void()> register_cancel_key;
  std::function<void()> unregister_cancel_key;
  // The features others build; each does nothing when unset.
  std::function<void(std::uint64_t take, const std::optional<TargetPlace>& area)> start_ink;
  std::function<void()> end_ink;
  std::function<void()> pause_ink;
  std::function<BarInk()> ink_state;
  std::function<void(const std::string& reason)> hide_camera_picture;
  std::function<std::uint32_t()> bubble_window;
  // The shown bubble's camera handed to the recorder: the socket it reads the camera's film from.
  std::function<std::optional<std::string>()> share_camera;
  std::function<void(bool)> bubble_controls;
  // The bubble's frame in global points, read on the main thread; none when it does not show.
  std::function<std::optional<Rect>()> bubble_frame;
  // The chooser's pick for the camera bubble to follow (none: nothing is picked).
  std::function<void(const std::optional<Rect>& place)> camera_pick;
  // Keeps the headset of the recording's microphone in its two-way mode while the answer is held.
  std::function<std::shared_ptr<void>(const std::optional<std::string>& microphone)> claim_headset;
  std::function<void(const std::filesystem::path& path, std::uint64_t bytes, double seconds)> finish_take;
  std::function<void()> close_card;
  // The notice shown in the main window (the word is kept for `video_take_notice` first).
  std::function<void(const std::string& word)> deliver_notice;
  // Places and settings.
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path>()> recorder_path;
  std::function<VideoSettings()> load_video_settings;
  std::function<bool()> audio_feedback_on;
  std::function<std::optional<std::string>()> selected_output;
  std::function<Result<Shareable>()> list_shareable;
  std::function<Result<Kept>(const std::filesystem::path&)> recover;
  // Set on a desktop whose own dialog picks what is recorded (Wayland's screen casts): the
  // chooser's pick is the desktop's, and the cast asked for here is what the recorder reads.
  std::function<Result<DesktopCast>()> desktop_cast;
  // The watchdog's wait for a stop; tests shorten it.
  std::function<std::chrono::milliseconds(std::chrono::seconds)> scale_wait;
};

// Replaces the hooks; call before any recording (start-up, tests).
void set_session_hooks(SessionHooks hooks);
SessionHooks session_hooks();

// --- The recording's steps ------------------------------------------------------------------------

// The record-video key: opens the chooser, closes it, cancels the countdown or stops, by phase.
void open_video_chooser();
void close_video_chooser(const std::string& reason);
// The chooser page's pick; nothing outside the chooser phase. Starts the countdown on its own thread.
void video_choose(const Target& target);
void video_chooser_ready(const std::optional<Target>& target);
void video_choose_cancel(const std::optional<std::string>& why);
// A recording page reports that it is loaded; its label decides what it is sent again.
void video_window_ready(const std::string& label);

// The chooser's current pick and the last listing.
TargetPlace chooser_pick();
void set_chooser_listing(std::optional<Result<Shareable>> listing);
std::optional<Result<Shareable>> chooser_listing_copy();
struct ChooserFact {
  std::uint32_t display = 0;
  double foot = 0;
  bool pointer_here = false;
};
void set_chooser_facts(std::vector<ChooserFact> facts);
// The chooser data of one screen (waits up to 3 s for a listing under way).
Result<nlohmann::ordered_json> video_chooser_data(std::uint32_t display,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(3));

void count_down_then_go(const Target& target);
bool start_recording(const Target& target, const TargetPlace& place, std::uint64_t number, bool studio);
void video_bar_command(const std::string& action);
void throw_take_away();
void stop_recording();
void end_countdown();
void recorder_watchdog(std::chrono::milliseconds wait, std::uint64_t number);
void rescue_recording(std::optional<std::filesystem::path> path);
void recording_start_failed();

// The recorder's output, read on its own thread. `claim` (the headset claim) is let go before a
// final event is handled, or when the output ends.
void read_recorder_output(int fd, std::uint64_t number, std::shared_ptr<void> claim = {});
void log_recorder_errors(int fd);
void handle_recorder_event(std::uint64_t number, const RecorderEvent& e);

// The countdown number the page shows, and whether a Studio countdown was asked for.
std::optional<std::uint32_t> countdown_number();
bool countdown_pending();
// The outline's rectangle waiting for its page.
void set_pending_outline(std::optional<Rect> r);

// The notice the main window has not yet taken.
void queue_video_notice(const std::string& word);
std::optional<std::string> take_video_notice();

// The recorder that last reported "ready" (by session number).
std::uint64_t recorder_ready_session();
bool instant_take();
// Read and cleared in one step by the finisher of a take, so each take's flags are used once.
bool take_instant_flag();
bool take_camera_in_picture_flag();
// Whether a recording holds the cancel key now (so the key's presses reach the bar's question).
bool cancel_key_taken();

void play_event_sound(EventSound kind);

}  // namespace pravik::recording
