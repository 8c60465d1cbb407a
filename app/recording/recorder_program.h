// The application's side of the screen-recorder program: finding it beside the executable, its
// command lines, the one-line commands of a running recording (sent through a writer queue, so no
// caller ever blocks on the pipe), the reading of its event lines, and the one-shot subcommands,
// each of which is killed when it overruns its time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pravik::recording {

// --- Events of a running recording ------------------------------------------------------------

enum class AlertKind { MicSilent, LowDisk };

struct Ready {};
struct Started {};
struct Paused {};
struct Resumed {};
struct Stopped {
  std::filesystem::path path;
  double seconds = 0;
  std::uint64_t bytes = 0;
};
struct Discarded {};
struct Error {
  std::string message;
};
struct Exited {};
struct Interrupted {};
struct Recovered {
  double missing = 0;
};
struct Alert {
  AlertKind kind;
  bool on = false;
};
struct Takes {
  std::uint32_t count = 0;
  double last = 0;
  double kept = 0;
};

using RecorderEvent = std::variant<Ready, Started, Paused, Resumed, Stopped, Discarded, Error, Exited,
                                   Interrupted, Recovered, Alert, Takes>;

// One line of a recording's standard output; nothing when the line means nothing to the application.
std::optional<RecorderEvent> parse_recorder_line(std::string_view line);
bool is_final(const RecorderEvent& e);
// As the session logs it: Stopped { path: "/a.mp4", seconds: 1.5, bytes: 300 }.
std::string describe(const RecorderEvent& e);

// --- The program and its command lines --------------------------------------------------------

// The program beside the running executable, or where it is installed with it
// (<prefix>/libexec/pravik/ for <prefix>/bin/pravik).
Result<std::filesystem::path> screen_recorder_path();
// The same rule for a given executable path.
Result<std::filesystem::path> screen_recorder_path_for(const std::filesystem::path& executable);

struct RecordTarget {
  enum class Kind { screen, area, window } kind = Kind::screen;
  std::uint32_t display = 0;                   // screen and area
  double x = 0, y = 0, width = 0, height = 0;  // area, relative to the screen's top-left corner
  std::uint32_t window = 0;
};

struct RecordRequest {
  std::filesystem::path out;
  RecordTarget target;
  bool mic_off = false;
  bool studio = false;
  bool system_sound = false;
  bool keys = false;
  bool camera = false;
  std::optional<std::string> camera_device;
  std::optional<std::string> mic_device;
  bool fps60 = false;
  bool half_size = false;
  std::optional<std::uint32_t> camera_window;
  std::optional<std::string> camera_stream;  // the socket the application shares its camera on
  std::vector<std::uint32_t> exclude_windows;
  std::vector<std::uint32_t> quiet_windows;
  // A desktop's screen cast (Wayland): the stream's node, read through the PipeWire connection the
  // recorder is given as its descriptor 3, in place of the target's screen or window. X11 window
  // numbers mean nothing there and are left out.
  std::optional<std::uint32_t> pipewire_node;
};

// The descriptor a recorder of a screen cast reads its PipeWire connection from.
inline constexpr int kPipeWireDescriptor = 3;

// The arguments after the program's name, in the order the recorder expects.
std::vector<std::string> record_arguments(const RecordRequest& r);
// Shortest decimal that reads back as the same number, no exponent, no ".0" (100, 12.5).
std::string short_decimal(double v);

// --- A running recording ----------------------------------------------------------------------

// The standard input of a `record` process, written by a thread of its own from a queue.
class CommandWriter {
 public:
  explicit CommandWriter(int fd);  // takes the pipe
  ~CommandWriter();
  CommandWriter(const CommandWriter&) = delete;
  CommandWriter& operator=(const CommandWriter&) = delete;
  // Queues the command and its line feed; returns at once. Nothing once closed.
  void send(const std::string& command);
  // Writes what is queued, then closes the pipe; returns at once.
  void close();

 private:
  // Shared with the writing thread, which may outlive the writer while a write is stuck.
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool closing = false;
  };
  static void run(std::shared_ptr<Queue> queue, int fd);
  std::shared_ptr<Queue> queue_;
};

// --- One-shot subcommands ---------------------------------------------------------------------

struct Finished {
  std::string out, err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

// Runs the program with the arguments, standard input connected to nothing, and collects both
// outputs. A run past `limit` is killed and fails with "The screen recorder did not answer in
// <n> s"; one that cannot be started fails with "Could not run the screen recorder: <error>".
Result<Finished> run_recorder(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit);

struct Device {
  std::string id, name;
  bool usual = false;
};
struct Devices {
  std::vector<Device> microphones, cameras;
};
struct Display {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
struct WindowInfo {
  std::uint32_t id = 0;
  std::string app, bundle, title;
  double x = 0, y = 0, width = 0, height = 0;
};
struct Shareable {
  std::vector<Display> displays;
  std::vector<WindowInfo> windows;
};
struct Kept {
  std::filesystem::path path;
  double seconds = 0;
  std::uint64_t bytes = 0;
  bool finished = false;
  bool camera_filmed = false;
};

// Readers of the replies, apart from running the program, for tests.
Result<Devices> read_devices(const std::string& out);
Result<Shareable> read_shareable(const std::string& out);
Result<Kept> read_kept(const std::string& out);

Result<Devices> list_devices();
Result<Shareable> list_shareable();
Result<Kept> recover_recordings(const std::filesystem::path& recording);
// Time limits of the one-shot subcommands.
inline constexpr std::chrono::seconds kListLimit{15};
inline constexpr std::chrono::seconds kFrameLimit{60};
inline constexpr std::chrono::minutes kRecoverLimit{30};

// The first frame of `video`, drawn 1200 wide into `folder` by the recorder; none when it could not
// be drawn within `limit`.
std::optional<std::filesystem::path> recorder_frame_picture(const std::filesystem::path& video,
                                                            const std::filesystem::path& folder,
                                                            std::chrono::milliseconds limit = kFrameLimit);
// The first "frame*.png" of a folder, in listing order.
std::optional<std::filesystem::path> first_frame_picture(const std::filesystem::path& folder);

}  // namespace pravik::recording
