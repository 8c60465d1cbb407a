// The application's side of the screen recorder (see recorder_program.h): where the program lies,
// its command lines, the writer queue for a running recording's commands, the strict reading of its
// event lines and replies, and the one-shot runs with their time limits. The recorder's output is
// outside input: a key given twice, a wrong type or a null makes a line unreadable.
#include "app/recording/recorder_program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "base/child_process.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"

namespace pravik::recording {

namespace {

using J = nlohmann::json;
constexpr std::string_view kEngineTarget = log::app_target<"brindlewave::capture::video::engine">;

// Parses one JSON value; a key given twice anywhere in the top-level object makes it unreadable.
std::optional<J> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  J::parser_callback_t cb = [&](int depth, J::parse_event_t event, J& parsed) {
    if (event == J::parse_event_t::object_start) {
      if (int(seen.size()) <= depth) seen.resize(depth + 1);
      seen[depth].clear();
    } else if (event == J::parse_event_t::key) {
      std::size_t level = std::size_t(depth > 0 ? depth - 1 : 0);
      if (seen.size() <= level) seen.resize(level + 1);
      if (!seen[level].insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  J v = J::parse(text.begin(), text.end(), cb, false);
  if (v.is_discarded() || duplicate) return std::nullopt;
  return v;
}

struct Bad {};

std::optional<double> opt_number(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) throw Bad{};
  return v.get<double>();
}
std::optional<std::string> opt_text(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}
std::optional<bool> opt_bool(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) throw Bad{};
  return v.get<bool>();
}
std::optional<std::uint64_t> opt_u64(const J& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
  throw Bad{};
}
std::optional<std::uint32_t> opt_u32(const J& v) {
  auto n = opt_u64(v);
  if (n && *n > 0xFFFFFFFFull) throw Bad{};
  if (!n) return std::nullopt;
  return std::uint32_t(*n);
}

constexpr const char* kRawKeys[] = {"event", "path", "seconds", "bytes", "message", "missing",
                                    "kind",  "on",   "count",   "last",  "kept"};

}  // namespace

std::optional<RecorderEvent> parse_recorder_line(std::string_view line) {
  auto value = parse_strict(line);
  if (!value) return std::nullopt;
  J fields[11];
  if (value->is_object()) {
    for (int i = 0; i < 11; ++i)
      if (value->contains(kRawKeys[i])) fields[i] = (*value)[kRawKeys[i]];
  } else if (value->is_array() && value->size() == 11) {
    for (int i = 0; i < 11; ++i) fields[i] = (*value)[i];
  } else {
    return std::nullopt;
  }
  if (!fields[0].is_string()) return std::nullopt;
  const std::string event = fields[0].get<std::string>();
  try {
    auto path = opt_text(fields[1]);
    auto seconds = opt_number(fields[2]);
    auto bytes = opt_u64(fields[3]);
    auto message = opt_text(fields[4]);
    auto missing = opt_number(fields[5]);
    auto kind = opt_text(fields[6]);
    auto on = opt_bool(fields[7]);
    auto count = opt_u32(fields[8]);
    auto last = opt_number(fields[9]);
    auto kept = opt_number(fields[10]);
    if (event == "ready") return Ready{};
    if (event == "started") return Started{};
    if (event == "paused") return Paused{};
    if (event == "resumed") return Resumed{};
    if (event == "discarded") return Discarded{};
    if (event == "interrupted") return Interrupted{};
    if (event == "stopped") {
      if (!path) return std::nullopt;
      return Stopped{*path, seconds.value_or(0), bytes.value_or(0)};
    }
    if (event == "error") return Error{message.value_or("Unknown error")};
    if (event == "recovered") return Recovered{missing.value_or(0)};
    if (event == "alert") {
      if (!kind || !on) return std::nullopt;
      if (*kind == "low-disk") return Alert{AlertKind::LowDisk, *on};
      if (*kind == "mic-silent") return Alert{AlertKind::MicSilent, *on};
      return std::nullopt;
    }
    if (event == "takes") {
      if (!count) return std::nullopt;
      return Takes{*count, last.value_or(0), kept.value_or(0)};
    }
  } catch (const Bad&) {
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_final(const RecorderEvent& e) {
  return std::holds_alternative<Stopped>(e) || std::holds_alternative<Discarded>(e) ||
         std::holds_alternative<Error>(e);
}

std::string describe(const RecorderEvent& e) {
  auto quoted = [](const std::string& s) { return J(s).dump(); };
  auto number = [](double v) {
    std::string s = short_decimal(v);
    if (s.find('.') == std::string::npos && std::isfinite(v)) s += ".0";
    return s;
  };
  struct V {
    decltype(quoted)& q;
    decltype(number)& n;
    std::string operator()(const Ready&) { return "Ready"; }
    std::string operator()(const Started&) { return "Started"; }
    std::string operator()(const Paused&) { return "Paused"; }
    std::string operator()(const Resumed&) { return "Resumed"; }
    std::string operator()(const Stopped& s) {
      return "Stopped { path: " + q(s.path.string()) + ", seconds: " + n(s.seconds) +
             ", bytes: " + std::to_string(s.bytes) + " }";
    }
    std::string operator()(const Discarded&) { return "Discarded"; }
    std::string operator()(const Error& s) { return "Error { message: " + q(s.message) + " }"; }
    std::string operator()(const Exited&) { return "Exited"; }
    std::string operator()(const Interrupted&) { return "Interrupted"; }
    std::string operator()(const Recovered& s) { return "Recovered { missing: " + n(s.missing) + " }"; }
    std::string operator()(const Alert& s) {
      return std::string("Alert { kind: ") + (s.kind == AlertKind::LowDisk ? "LowDisk" : "MicSilent") +
             ", on: " + (s.on ? "true" : "false") + " }";
    }
    std::string operator()(const Takes& s) {
      return "Takes { count: " + std::to_string(s.count) + ", last: " + n(s.last) + ", kept: " + n(s.kept) +
             " }";
    }
  };
  return std::visit(V{quoted, number}, e);
}

Result<std::filesystem::path> screen_recorder_path_for(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  if (folder.empty()) return make_error("No folder for the app");
  // Built, the recorder sits beside the program; installed, in the package's libexec folder.
  std::filesystem::path program = folder / "screen-recorder";
  std::error_code ec;
  if (std::filesystem::exists(program, ec)) return program;
  const auto installed = folder.parent_path() / "libexec" / "pravik" / "screen-recorder";
  if (std::filesystem::exists(installed, ec)) return installed;
  return make_error("The screen recorder is missing (" + program.string() + ")");
}

Result<std::filesystem::path> screen_recorder_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return screen_recorder_path_for(exe);
}

std::string short_decimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  // The shortest fixed form that reads back as the same number.
  std::string s(buf, end);
  for (int precision = 0; precision <= 17; ++precision) {
    auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (ec2 != std::errc()) break;
    double back = 0;
    std::from_chars(buf, e2, back);
    if (back == v) {
      s.assign(buf, e2);
      break;
    }
  }
  if (s == "-0") s = "0";
  return s;
}

std::vector<std::string> record_arguments(const RecordRequest& r) {
  std::vector<std::string> a{"record", "--out", r.out.string()};
  auto join = [](const std::vector<std::uint32_t>& list) {
    std::string s;
    for (auto n : list) s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
  };
  const bool cast = r.pipewire_node.has_value();
  if (cast) {
    a.insert(a.end(), {"--pipewire-fd", std::to_string(kPipeWireDescriptor), "--pipewire-node",
                       std::to_string(*r.pipewire_node)});
    if (r.target.kind == RecordTarget::Kind::area)
      a.insert(a.end(), {"--rect", short_decimal(r.target.x) + "," + short_decimal(r.target.y) + "," +
                                       short_decimal(r.target.width) + "," + short_decimal(r.target.height)});
  } else
    switch (r.target.kind) {
      case RecordTarget::Kind::screen:
        a.insert(a.end(), {"--display", std::to_string(r.target.display)});
        break;
      case RecordTarget::Kind::area:
        a.insert(a.end(), {"--display", std::to_string(r.target.display), "--rect",
                           short_decimal(r.target.x) + "," + short_decimal(r.target.y) + "," +
                               short_decimal(r.target.width) + "," + short_decimal(r.target.height)});
        break;
      case RecordTarget::Kind::window:
        a.insert(a.end(), {"--window", std::to_string(r.target.window)});
        break;
    }
  if (r.mic_off) a.push_back("--no-mic");
  a.push_back("--armed");
  if (r.studio) a.push_back("--clean");
  if (r.system_sound) a.push_back("--system-sound");
  if (r.keys) a.push_back("--keys");
  if (r.studio && r.camera) {
    a.push_back("--camera");
    if (r.camera_device) a.insert(a.end(), {"--camera-device", *r.camera_device});
  }
  if (r.mic_device && !r.mic_off) a.insert(a.end(), {"--mic-device", *r.mic_device});
  if (r.fps60) a.insert(a.end(), {"--fps", "60"});
  if (r.half_size) a.push_back("--half-size");
  if (r.camera_window && !cast) a.insert(a.end(), {"--camera-window", std::to_string(*r.camera_window)});
  if (r.studio && r.camera && r.camera_stream) a.insert(a.end(), {"--camera-stream", *r.camera_stream});
  if (!r.exclude_windows.empty() && !cast) a.insert(a.end(), {"--exclude-windows", join(r.exclude_windows)});
  if (!r.quiet_windows.empty() && !cast) a.insert(a.end(), {"--quiet-windows", join(r.quiet_windows)});
  return a;
}

CommandWriter::CommandWriter(int fd) : queue_(std::make_shared<Queue>()) {
  if (!try_detach_thread("the recorder's commands", [q = queue_, fd] { run(q, fd); })) ::close(fd);
}

CommandWriter::~CommandWriter() {
  close();
}

void CommandWriter::send(const std::string& command) {
  std::lock_guard lock(queue_->m);
  if (queue_->closing) return;
  queue_->lines.push_back(command + "\n");
  queue_->cv.notify_one();
}

void CommandWriter::close() {
  std::lock_guard lock(queue_->m);
  queue_->closing = true;
  queue_->cv.notify_one();
}

void CommandWriter::run(std::shared_ptr<Queue> q, int fd) {
  // A recorder that went away makes the write fail; it must not end the whole application.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool broken = false;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(q->m);
      q->cv.wait(lock, [&] { return q->closing || !q->lines.empty(); });
      if (q->lines.empty()) break;
      line = std::move(q->lines.front());
      q->lines.pop_front();
    }
    if (broken) continue;  // the rest goes nowhere; each was warned about once the pipe broke
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string command = line.substr(0, line.size() - 1);
        log::warn(kEngineTarget, "Could not send '{}' to the screen recorder: {}", command,
                  std::strerror(errno));
        broken = errno == EPIPE;
        break;
      }
      done += std::size_t(n);
    }
  }
  ::close(fd);
}

Result<Finished> run_recorder(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto child =
      ChildProcess::start(program, args, ChildSetup{ChildStream::null, ChildStream::pipe, ChildStream::pipe});
  if (!child) return make_error("Could not run the screen recorder: " + child.message());
  auto done = child->finish(limit);
  if (!done) return make_error("Could not run the screen recorder: " + done.message());
  if (done->timed_out) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return make_error("The screen recorder did not answer in " + std::to_string(seconds) + " s");
  }
  Finished f;
  f.out = std::move(done->out);
  f.err = std::move(done->err);
  f.status = done->exit_status;
  return f;
}

namespace {

// Reading the replies: unknown keys skipped, a key twice, a wrong type or a null make it unreadable.
struct Reader {
  std::string problem;

  const J* field(const J& o, const char* key, bool required) {
    if (!o.contains(key)) {
      if (required) throw std::runtime_error(std::string("missing field `") + key + "`");
      return nullptr;
    }
    if (o[key].is_null()) throw std::runtime_error(std::string("invalid type: null for `") + key + "`");
    return &o[key];
  }
  std::string text(const J& o, const char* key, bool required = true) {
    const J* v = field(o, key, required);
    if (!v) return {};
    if (!v->is_string())
      throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a string");
    return v->get<std::string>();
  }
  double number(const J& o, const char* key) {
    const J* v = field(o, key, true);
    if (!v->is_number())
      throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a number");
    return v->get<double>();
  }
  bool boolean(const J& o, const char* key, bool required, bool fallback = false) {
    const J* v = field(o, key, required);
    if (!v) return fallback;
    if (!v->is_boolean())
      throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a boolean");
    return v->get<bool>();
  }
  std::uint64_t unsigned_number(const J& o, const char* key, std::uint64_t max) {
    const J* v = field(o, key, true);
    std::uint64_t n = 0;
    if (v->is_number_unsigned())
      n = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      n = std::uint64_t(v->get<std::int64_t>());
    else
      throw std::runtime_error(std::string("invalid value for `") + key +
                               "`, expected a non-negative integer");
    if (n > max) throw std::runtime_error(std::string("invalid value for `") + key + "`, out of range");
    return n;
  }
  const J& list(const J& o, const char* key) {
    const J* v = field(o, key, true);
    if (!v->is_array())
      throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a list");
    return *v;
  }
  void object(const J& v) {
    if (!v.is_object()) throw std::runtime_error("invalid type, expected an object");
  }
};

Result<J> whole_value(const std::string& out) {
  std::string text = encode_utf8(decode_utf8(out));
  auto v = parse_strict(text);
  if (!v) return make_error("not one JSON value (or a key given twice)");
  return *v;
}

std::string last_line(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t at = text.rfind('\n');
  std::string line = at == std::string::npos ? text : text.substr(at + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<Devices> read_devices(const std::string& out) {
  auto v = whole_value(out);
  if (!v) return make_error("Unreadable device list: " + v.message());
  Reader r;
  Devices d;
  try {
    r.object(*v);
    auto devices = [&](const char* key) {
      std::vector<Device> list;
      for (const auto& e : r.list(*v, key)) {
        r.object(e);
        list.push_back({r.text(e, "id"), r.text(e, "name"), r.boolean(e, "usual", false)});
      }
      return list;
    };
    d.microphones = devices("microphones");
    d.cameras = devices("cameras");
  } catch (const std::exception& e) {
    return make_error(std::string("Unreadable device list: ") + e.what());
  }
  return d;
}

Result<Shareable> read_shareable(const std::string& out) {
  std::string line = last_line(encode_utf8(decode_utf8(out)));
  if (!line.empty())
    if (auto e = parse_recorder_line(line); e && std::holds_alternative<Error>(*e))
      return make_error(std::get<Error>(*e).message);
  auto v = whole_value(out);
  if (!v) return make_error("Unreadable window list: " + v.message());
  Reader r;
  Shareable s;
  try {
    r.object(*v);
    for (const auto& e : r.list(*v, "displays")) {
      r.object(e);
      s.displays.push_back({std::uint32_t(r.unsigned_number(e, "id", 0xFFFFFFFFull)), r.number(e, "x"),
                            r.number(e, "y"), r.number(e, "width"), r.number(e, "height")});
    }
    for (const auto& e : r.list(*v, "windows")) {
      r.object(e);
      WindowInfo w;
      w.id = std::uint32_t(r.unsigned_number(e, "id", 0xFFFFFFFFull));
      w.app = r.text(e, "app");
      w.bundle = r.text(e, "bundle", false);
      w.title = r.text(e, "title");
      w.x = r.number(e, "x");
      w.y = r.number(e, "y");
      w.width = r.number(e, "width");
      w.height = r.number(e, "height");
      s.windows.push_back(std::move(w));
    }
  } catch (const std::exception& e) {
    return make_error(std::string("Unreadable window list: ") + e.what());
  }
  return s;
}

Result<Kept> read_kept(const std::string& out) {
  std::string line = last_line(encode_utf8(decode_utf8(out)));
  auto v = parse_strict(line);
  if (!v || !v->is_object() || !v->contains("event") || !(*v)["event"].is_string())
    return make_error("No answer from the recorder: " + line);
  const J& said = *v;
  if (said.contains("message") && !said["message"].is_null() && !said["message"].is_string())
    return make_error("No answer from the recorder: " + line);
  if (said["event"].get<std::string>() != "kept") {
    if (said.contains("message") && said["message"].is_string())
      return make_error(said["message"].get<std::string>());
    return make_error("Nothing was kept");
  }
  Reader r;
  Kept k;
  try {
    k.path = r.text(said, "path");
    k.seconds = r.number(said, "seconds");
    k.bytes = r.unsigned_number(said, "bytes", ~0ull);
    k.finished = r.boolean(said, "finished", true);
    k.camera_filmed = r.boolean(said, "cameraFilmed", true);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return k;
}

Result<Devices> list_devices() {
  auto program = screen_recorder_path();
  if (!program) return program.error();
  auto run = run_recorder(*program, {"devices"}, kListLimit);
  if (!run) return run.error();
  return read_devices(run->out);
}

Result<Shareable> list_shareable() {
  auto program = screen_recorder_path();
  if (!program) return program.error();
  auto run = run_recorder(*program, {"windows"}, kListLimit);
  if (!run) return run.error();
  return read_shareable(run->out);
}

Result<Kept> recover_recordings(const std::filesystem::path& recording) {
  auto program = screen_recorder_path();
  if (!program) return program.error();
  auto run = run_recorder(*program, {"recover", "--out", recording.string()}, kRecoverLimit);
  if (!run) return run.error();
  std::string err = encode_utf8(decode_utf8(run->err));
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    std::string line = err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log::info(kEngineTarget, "{}", line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return read_kept(run->out);
}

std::optional<std::filesystem::path> first_frame_picture(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::string ext = e.path().extension().string();
    // A name that is only a dot and an extension has none.
    if (name.rfind("frame", 0) == 0 && ext == ".png" && name != ".png") return e.path();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> recorder_frame_picture(const std::filesystem::path& video,
                                                            const std::filesystem::path& folder,
                                                            std::chrono::milliseconds limit) {
  auto program = screen_recorder_path();
  if (!program) return std::nullopt;
  auto run = run_recorder(
      *program,
      {"frames", "--video", video.string(), "--frame", "1", "--width", "1200", "--out", folder.string()},
      limit);
  if (!run || run->status != 0) return std::nullopt;
  return first_frame_picture(folder);
}

}  // namespace pravik::recording
