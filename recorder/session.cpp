// The `record` subcommand (see session.h): setting up the grab (x11grab, or the window composer when
// windows are left out), the sound tracks, the camera and the pointer-free copy; a take per stretch
// between go or resume and pause or stop; the commands read from standard input; and the join at the
// stop. A recording whose reader went away keeps its closed takes for `recover`.
#include "recorder/session.h"

#include <X11/Xlib.h>
// Xlib names its return type Status, as the project names its own.
#undef Status
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/atomic_file.h"
#include "base/tracked_threads.h"
#include "recorder/alerts.h"
#include "recorder/capture.h"
#include "recorder/composer.h"
#include "recorder/devices.h"
#include "recorder/events.h"
#include "recorder/input.h"
#include "recorder/listing.h"
#include "recorder/pieces.h"
#include "recorder/pointer.h"
#include "recorder/protocol.h"
#include "recorder/stream.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

int even_down(int v) {
  return std::max(2, v & ~1);
}

// The part of the X screen to grab, from the target flags.
pravik::Result<Region> resolve_region(Display* dpy, const RecordOptions& o) {
  Screen* screen = DefaultScreenOfDisplay(dpy);
  Region whole{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
  Region r;
  if (o.window) {
    auto frame = window_frame(dpy, *o.window);
    if (!frame)
      return pravik::make_error("No window numbered " + std::to_string(*o.window) + " is on screen");
    r = {int(frame->x), int(frame->y), int(frame->width), int(frame->height)};
  } else {
    std::optional<ScreenInfo> found;
    for (const auto& s : list_screens(dpy))
      if (s.id == *o.display) found = s;
    if (!found) return pravik::make_error("No screen has the id " + std::to_string(*o.display));
    r = {int(found->x), int(found->y), int(found->width), int(found->height)};
    if (o.rect) {
      r = {r.x + int(std::lround(o.rect->x)), r.y + int(std::lround(o.rect->y)),
           int(std::lround(o.rect->width)), int(std::lround(o.rect->height))};
    }
  }
  // The grab must lie on the screen.
  int x0 = std::clamp(r.x, 0, whole.width), y0 = std::clamp(r.y, 0, whole.height);
  int x1 = std::clamp(r.x + r.width, 0, whole.width), y1 = std::clamp(r.y + r.height, 0, whole.height);
  if (x1 - x0 < 2 || y1 - y0 < 2) return pravik::make_error("The area to record is not on the screen");
  return Region{x0, y0, even_down(x1 - x0), even_down(y1 - y0)};
}

struct Take {
  fs::path path;
  double seconds = 0;
  int number = 0;
};

class Recording {
 public:
  explicit Recording(const RecordOptions& o) : o_(o), out_(o.out), parts_(parts_dir(out_)) {}
  int run();

 private:
  pravik::Status set_up();
  pravik::Status begin_take();
  void end_take();
  void on_picture(const AVFrame& frame, double arrived);
  void on_sound(int track, const std::int16_t* samples, int count, double heard);
  void send_takes();
  pravik::Status start_sound();
  void on_input(const InputNote& note);
  void stop_sources();
  void watch();
  void note_pointer(double t);
  int finish();
  int discard();
  void snapshot_events();

  RecordOptions o_;
  fs::path out_, parts_;
  Region region_;
  VideoShape shape_;
  double scale_ = 1;  // video pixels per point
  Grabber video_;
  StreamGrabber stream_;  // instead of video_ for a desktop's screen stream
  bool streamed_ = false;
  InputWatcher input_;
  std::vector<WindowEntry> quiet_;  // frames of the windows whose clicks go unrecorded
  WindowComposer composer_;         // instead of video_ when windows are left out
  bool composed_ = false;
  std::vector<std::unique_ptr<SoundGrabber>> sounds_;

  std::mutex m_;  // everything below
  std::unique_ptr<TakeWriter> take_;
  std::unique_ptr<TakeWriter> clean_;   // the same take without the pointer (Studio)
  std::unique_ptr<TakeWriter> camera_;  // the camera's own film of the take
  FramePtr with_pointer_;               // scratch picture for the copy with the pointer
  Display* draw_dpy_ = nullptr;         // for the pointer's image, on the picture thread
  Grabber camera_grab_;
  VideoShape camera_shape_;
  double take_start_ = 0;
  double kept_before_ = 0;
  std::vector<Take> takes_;
  int take_number_ = 0;
  std::string failure_;
  EventsLog events_;
  double last_snapshot_ = 0;
  Display* pointer_dpy_ = nullptr;  // used on the picture thread only
  int last_px_ = -1, last_py_ = -1;
  PointerWatch pointer_watch_;  // the picture thread's too
  bool pointer_watched_ = false;
  int last_pointer_ = -1;  // the image the last "pointer" row names; -1 at the start of a take
  int mic_track_ = -1;
  SilentMicAlert mic_alert_;
  LowDiskAlert low_disk_;
  bool watch_stop_ = false;
  std::condition_variable watch_wake_;
  std::thread watcher_;
};

void emit_alert(const char* kind, bool on) {
  emit({{"event", "alert"}, {"kind", kind}, {"on", on}});
}

// The part of a desktop's stream to record: all of it, or the area asked for, on the picture.
pravik::Result<Region> stream_region(int width, int height, const std::optional<Rect>& rect) {
  if (width < 2 || height < 2) return pravik::make_error("The screen stream has no picture size");
  Region r{0, 0, width, height};
  if (rect) {
    int x0 = std::clamp(int(std::lround(rect->x)), 0, width),
        y0 = std::clamp(int(std::lround(rect->y)), 0, height);
    int x1 = std::clamp(int(std::lround(rect->x + rect->width)), 0, width);
    int y1 = std::clamp(int(std::lround(rect->y + rect->height)), 0, height);
    if (x1 - x0 < 2 || y1 - y0 < 2) return pravik::make_error("The area to record is not on the screen");
    r = {x0, y0, x1 - x0, y1 - y0};
  }
  return Region{r.x, r.y, even_down(r.width), even_down(r.height)};
}

pravik::Status Recording::set_up() {
  if (o_.pipewire_node) {
    streamed_ = true;
    // The desktop's first picture can take a moment while it sets the cast up.
    if (auto s = stream_.open(int(*o_.pipewire_fd), *o_.pipewire_node, o_.fps, std::chrono::seconds(10)); !s)
      return pravik::make_error("Could not record the screen: " + s.message());
    auto region = stream_region(stream_.width(), stream_.height(), o_.rect);
    if (!region) return region.error();
    region_ = *region;
  } else {
    auto dpy = open_x_display();
    if (!dpy) return dpy.error();
    auto region = resolve_region(*dpy, o_);
    XCloseDisplay(*dpy);
    if (!region) return region.error();
    region_ = *region;
  }
  if (!o_.quiet_windows.empty()) {
    if (auto q = open_x_display()) {
      for (auto id : o_.quiet_windows)
        if (auto f = window_frame(*q, id)) quiet_.push_back(*f);
      XCloseDisplay(*q);
    }
  }
  shape_.fps = o_.fps;
  shape_.width = o_.half_size ? even_down(region_.width / 2) : region_.width;
  shape_.height = o_.half_size ? even_down(region_.height / 2) : region_.height;
  scale_ = double(shape_.width) / region_.width;

  std::error_code ec;
  if (fs::exists(parts_, ec))
    return pravik::make_error("Pieces of an earlier recording are still at " + parts_.string());
  fs::create_directories(parts_, ec);
  if (ec) return pravik::make_error("Could not make " + parts_.string() + ": " + ec.message());

  std::vector<std::string> sources;
  if (!o_.no_mic) {
    mic_track_ = int(sources.size());
    sources.push_back(o_.mic_device.value_or(""));
  }
  if (o_.system_sound) {
    auto server = query_sound_server();
    if (!server) return server.error();
    if (server->default_sink.empty()) return pravik::make_error("The sound server has no output to record");
    sources.push_back(server->default_sink + ".monitor");
  }
  for (const auto& source : sources) {
    auto g = std::make_unique<SoundGrabber>();
    if (auto s = g->open(source); !s)
      return pravik::make_error("Could not record the sound of " +
                                (source.empty() ? "the microphone" : source) + ": " + s.message());
    sounds_.push_back(std::move(g));
  }

  const char* display = std::getenv("DISPLAY");
  // A desktop's stream has the pointer drawn in by the desktop, which tells no one where it is.
  if (!streamed_) {
    pointer_dpy_ = XOpenDisplay(display);
    // Without XFixes the events file simply has no pointer images.
    pointer_watched_ = pointer_watch_.open();
    if (o_.clean) draw_dpy_ = XOpenDisplay(display);
  }
  if (o_.camera) {
    std::string device = o_.camera_device.value_or("/dev/video0");
    AVDictionary* copts = nullptr;
    pravik::Status opened;
    // A camera streams to one reader. While the application's bubble shows it, the application
    // shares the camera's frames on a socket; without one, the film is taken from the bubble's
    // window, so the bubble keeps its picture.
    if (o_.camera_stream) {
      device = "shared by the application";
      // A share that stops sending ends the grab instead of holding the recording.
      av_dict_set(&copts, "rw_timeout", "5000000", 0);
      opened = camera_grab_.open("nut", "unix:" + *o_.camera_stream, &copts, AVMEDIA_TYPE_VIDEO);
    } else if (o_.camera_window) {
      device = "the bubble window " + std::to_string(*o_.camera_window);
      av_dict_set(&copts, "framerate", "30", 0);
      av_dict_set(&copts, "window_id", std::to_string(*o_.camera_window).c_str(), 0);
      av_dict_set(&copts, "draw_mouse", "0", 0);
      opened =
          camera_grab_.open("x11grab", std::string(display ? display : ":0"), &copts, AVMEDIA_TYPE_VIDEO);
    } else if (device.rfind("lavfi:", 0) == 0) {
      // "lavfi:<graph>" is a drawn test camera; anything else is a V4L2 device.
      opened = camera_grab_.open("lavfi", device.substr(6), &copts, AVMEDIA_TYPE_VIDEO);
    } else {
      av_dict_set(&copts, "framerate", "30", 0);
      opened = camera_grab_.open("v4l2", device, &copts, AVMEDIA_TYPE_VIDEO);
    }
    av_dict_free(&copts);
    if (!opened)
      return pravik::make_error("Could not film with the camera " + device + ": " + opened.message());
    camera_shape_ = {even_down(camera_grab_.decoder()->width), even_down(camera_grab_.decoder()->height), 30};
    std::ofstream(parts_ / kCameraFilmedMarker);
  }
  events_.set_shape(shape_.width, shape_.height, scale_);
  if (!o_.exclude_windows.empty()) {
    composed_ = true;
    std::set<std::uint32_t> excluded(o_.exclude_windows.begin(), o_.exclude_windows.end());
    if (auto s =
            composer_.open(region_.x, region_.y, region_.width, region_.height, o_.fps, excluded, !o_.clean);
        !s)
      return pravik::make_error("Could not record the screen: " + s.message());
    if (auto s = composer_.start([this](const AVFrame& f, double t) { on_picture(f, t); }); !s)
      return pravik::make_error("Could not record the screen: " + s.message());
    return start_sound();
  }
  if (streamed_) {
    auto streaming = stream_.start([this](const AVFrame& f, double t) {
      if (region_.width == f.width && region_.height == f.height) return on_picture(f, t);
      // An area of the stream: the same picture, its edges cut off.
      FramePtr cut(av_frame_clone(&f));
      if (!cut) return;
      cut->crop_left = std::size_t(region_.x);
      cut->crop_top = std::size_t(region_.y);
      cut->crop_right = std::size_t(std::max(0, f.width - region_.x - region_.width));
      cut->crop_bottom = std::size_t(std::max(0, f.height - region_.y - region_.height));
      if (av_frame_apply_cropping(cut.get(), AV_FRAME_CROP_UNALIGNED) == 0) on_picture(*cut, t);
    });
    if (!streaming) return pravik::make_error("Could not record the screen: " + streaming.message());
    return start_sound();
  }
  std::string url = std::string(display ? display : ":0");
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "framerate", std::to_string(o_.fps).c_str(), 0);
  // For the pointer-free copy the grab leaves the pointer out and the other copy draws it.
  av_dict_set(&opts, "draw_mouse", o_.clean ? "0" : "1", 0);
  if (o_.window) {
    av_dict_set(&opts, "window_id", std::to_string(*o_.window).c_str(), 0);
  } else {
    av_dict_set(&opts, "video_size",
                (std::to_string(region_.width) + "x" + std::to_string(region_.height)).c_str(), 0);
    av_dict_set(&opts, "grab_x", std::to_string(region_.x).c_str(), 0);
    av_dict_set(&opts, "grab_y", std::to_string(region_.y).c_str(), 0);
  }
  auto s = video_.open("x11grab", url, &opts, AVMEDIA_TYPE_VIDEO);
  av_dict_free(&opts);
  if (!s) return pravik::make_error("Could not record the screen: " + s.message());
  if (auto started = video_.start([this](const AVFrame& f, double t) { on_picture(f, t); }); !started)
    return pravik::make_error("Could not record the screen: " + started.message());
  return start_sound();
}

void Recording::on_input(const InputNote& note) {
  std::lock_guard lock(m_);
  if (!take_ || note.when < take_start_) return;
  if (note.kind != InputNote::Kind::key) {
    for (const auto& q : quiet_)
      if (note.x >= q.x && note.x < q.x + q.width && note.y >= q.y && note.y < q.y + q.height) return;
  }
  double t = kept_before_ + (note.when - take_start_);
  double x = (note.x - region_.x) * scale_, y = (note.y - region_.y) * scale_;
  switch (note.kind) {
    case InputNote::Kind::press:
      events_.click(t, x, y);
      break;
    case InputNote::Kind::release:
      events_.release(t, x, y);
      break;
    case InputNote::Kind::key:
      events_.key(t, note.label);
      break;
  }
}

pravik::Status Recording::start_sound() {
  if (o_.camera)
    if (auto s = camera_grab_.start([this](const AVFrame& f, double t) {
          std::lock_guard lock(m_);
          if (!camera_ || t < take_start_) return;
          (void)camera_->add_picture(f, std::int64_t(std::llround((t - take_start_) * camera_shape_.fps)));
        });
        !s)
      return pravik::make_error("Could not film with the camera: " + s.message());
  // Presses and keys are extras: a server without XInput 2 records without them.
  pravik::Status watching = input_.open(o_.keys);
  if (watching) watching = input_.start([this](const InputNote& n) { on_input(n); });
  if (!watching) std::cerr << "Presses and keys are not recorded: " << watching.message() << "\n";
  for (std::size_t i = 0; i < sounds_.size(); ++i)
    if (auto s = sounds_[i]->start(
            [this, i](const std::int16_t* samples, int n, double t) { on_sound(int(i), samples, n, t); });
        !s)
      return pravik::make_error("Could not record the sound: " + s.message());
  return {};
}

pravik::Status Recording::begin_take() {
  auto writer = std::make_unique<TakeWriter>();
  fs::path path = take_path(parts_, "take", ++take_number_);
  if (auto s = writer->open(path.string(), shape_, int(sounds_.size())); !s) return s;
  std::unique_ptr<TakeWriter> clean, camera;
  if (o_.clean) {
    clean = std::make_unique<TakeWriter>();
    if (auto s = clean->open(take_path(parts_, "clean", take_number_).string(), shape_, 0); !s) return s;
  }
  if (o_.camera) {
    camera = std::make_unique<TakeWriter>();
    if (auto s = camera->open(take_path(parts_, "camera", take_number_).string(), camera_shape_, 0); !s)
      return s;
  }
  std::lock_guard lock(m_);
  clean_ = std::move(clean);
  camera_ = std::move(camera);
  take_ = std::move(writer);
  take_start_ = steady_seconds();
  takes_.push_back({path, 0, take_number_});
  last_pointer_ = -1;
  return {};
}

void Recording::end_take() {
  // Frames made before the end still waiting for the encoder belong to this take.
  if (composed_) composer_.flush();
  std::unique_ptr<TakeWriter> done, clean, camera;
  {
    std::lock_guard lock(m_);
    done = std::move(take_);
    clean = std::move(clean_);
    camera = std::move(camera_);
    if (!done) return;
    takes_.back().seconds = done->seconds();
    kept_before_ += done->seconds();
  }
  if (auto s = done->finish(); !s) std::cerr << "The take did not close cleanly: " << s.message() << "\n";
  if (clean) (void)clean->finish();
  if (camera) (void)camera->finish();
  if (done->dropped() > 0) std::cerr << "Dropped " << done->dropped() << " frames in the take.\n";
}

void Recording::on_picture(const AVFrame& frame, double arrived) {
  bool snapshot = false;
  {
    std::lock_guard lock(m_);
    if (!take_ || arrived < take_start_) return;
    double into = arrived - take_start_;
    auto index = std::int64_t(std::llround(into * shape_.fps));
    const AVFrame* picture = &frame;
    if (clean_) {
      (void)clean_->add_picture(frame, index);
      if (!with_pointer_ || with_pointer_->width != frame.width || with_pointer_->height != frame.height) {
        with_pointer_ = make_frame();
        with_pointer_->format = frame.format;
        with_pointer_->width = frame.width;
        with_pointer_->height = frame.height;
        av_frame_get_buffer(with_pointer_.get(), 0);
      }
      av_frame_copy(with_pointer_.get(), &frame);
      if (draw_dpy_) draw_pointer_into(draw_dpy_, *with_pointer_, region_.x, region_.y);
      picture = with_pointer_.get();
    }
    if (auto s = take_->add_picture(*picture, index); !s && failure_.empty()) {
      failure_ = s.message();
      std::cerr << "The picture could not be written: " << failure_ << "\n";
    }
    // A source that sends nothing still gets its track filled.
    take_->pad_sound_to(into);
    if (pointer_dpy_) {
      Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(pointer_dpy_, DefaultRootWindow(pointer_dpy_), &root, &child, &rx, &ry, &wx, &wy,
                        &mask) &&
          (rx != last_px_ || ry != last_py_)) {
        last_px_ = rx;
        last_py_ = ry;
        events_.cursor(kept_before_ + into, (rx - region_.x) * scale_, (ry - region_.y) * scale_);
      }
    }
    note_pointer(kept_before_ + into);
    if (arrived - last_snapshot_ >= 1.0) {
      last_snapshot_ = arrived;
      snapshot = true;
    }
  }
  if (snapshot) snapshot_events();
}

// Called with m_ held.
void Recording::note_pointer(double t) {
  if (!pointer_watched_) return;
  // Each take names the image it starts with, so dropping a take never leaves the next without one.
  if (!pointer_watch_.changed() && last_pointer_ >= 0) return;
  PointerImage image;
  if (!pointer_watch_.current(image)) return;
  int index = events_.pointer_image(image);
  if (index == last_pointer_) return;
  last_pointer_ = index;
  events_.pointer(t, index);
}

void Recording::watch() {
  std::unique_lock lock(m_);
  while (!watch_stop_) {
    // A disk fills over minutes; a look a second is plenty.
    watch_wake_.wait_for(lock, std::chrono::seconds(1));
    if (watch_stop_) break;
    if (takes_.empty()) continue;  // not started yet
    lock.unlock();
    std::optional<bool> disk;
    fs::path folder = out_.parent_path().empty() ? fs::path(".") : out_.parent_path();
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) == 0) disk = low_disk_.update(std::uint64_t(st.f_bavail) * st.f_frsize);
    if (disk) emit_alert("low-disk", *disk);
    lock.lock();
  }
}

void Recording::on_sound(int track, const std::int16_t* samples, int count, double heard) {
  std::optional<bool> mic;
  {
    std::lock_guard lock(m_);
    if (!take_) return;
    if (track == mic_track_) mic = mic_alert_.heard(samples, count);
  }
  if (mic) emit_alert("mic-silent", *mic);
  std::lock_guard lock(m_);
  if (!take_) return;
  // Sound from before the take started is cut off.
  auto position = std::int64_t(std::llround((heard - take_start_) * 48000));
  if (position < 0) {
    if (-position >= count) return;
    samples += std::size_t(-position) * 2;
    count -= int(-position);
    position = 0;
  }
  if (auto s = take_->add_sound_at(track, samples, count, position); !s && failure_.empty()) {
    failure_ = s.message();
    std::cerr << "The sound could not be written: " << failure_ << "\n";
  }
}

void Recording::snapshot_events() {
  std::string text;
  {
    std::lock_guard lock(m_);
    events_.set_duration(kept_before_ + (take_ ? take_->seconds() : 0));
    text = events_.json_text();
  }
  (void)pravik::write_file_atomically(parts_ / kPartsEvents, text);
}

void Recording::send_takes() {
  std::lock_guard lock(m_);
  double last = takes_.empty() ? 0 : takes_.back().seconds;
  emit({{"event", "takes"}, {"count", takes_.size()}, {"last", last}, {"kept", kept_before_}});
}

void Recording::stop_sources() {
  {
    std::lock_guard lock(m_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  video_.stop();
  stream_.stop();
  camera_grab_.stop();
  composer_.stop();
  input_.stop();
  for (auto& g : sounds_) g->stop();
}

int Recording::finish() {
  end_take();
  stop_sources();
  std::vector<fs::path> files;
  for (const auto& t : takes_) files.push_back(t.path);
  auto joined = join_takes(files, out_);
  if (!joined) {
    if (joined.message() == "No pieces found") {
      emit_error("Nothing was recorded");
      std::error_code ec;
      fs::remove_all(parts_, ec);
      return 1;
    }
    // The takes are whole and closed; a join that could not be written (a full disk, most often)
    // leaves them where `recover` finds them once there is room again.
    snapshot_events();
    emit_error(joined.message() + ". The takes are kept and are joined when Pravik next starts.");
    return 1;
  }
  {
    std::lock_guard lock(m_);
    events_.set_duration(joined->seconds);
  }
  if (auto s = pravik::write_file_atomically(out_.string() + ".events.json", events_.json_text()); !s)
    std::cerr << "Could not write the events file: " << s.message() << "\n";
  std::error_code ec;
  fs::path media = out_.string() + ".media";
  for (const char* kind : {"clean", "camera"}) {
    auto files_of_kind = take_files(parts_, kind);
    if (files_of_kind.empty()) continue;
    fs::create_directories(media, ec);
    if (auto j = join_takes(files_of_kind, media / (std::string(kind) + ".mp4")); !j)
      std::cerr << "Could not write the " << kind << " copy: " << j.message() << "\n";
  }
  if (o_.camera) {
    fs::create_directories(media, ec);
    std::ofstream(media / "camera-filmed.txt");
  }
  fs::remove_all(parts_, ec);
  nlohmann::ordered_json stopped = {
      {"event", "stopped"}, {"path", out_.string()}, {"seconds", joined->seconds}, {"bytes", joined->bytes}};
  emit(stopped);
  return 0;
}

int Recording::discard() {
  end_take();
  stop_sources();
  std::error_code ec;
  fs::remove_all(parts_, ec);
  emit_event("discarded");
  return 0;
}

int Recording::run() {
  if (auto s = set_up(); !s) {
    stop_sources();
    std::error_code ec;
    if (fs::is_directory(parts_, ec) && take_files(parts_, "take").empty()) fs::remove_all(parts_, ec);
    emit_error(s.message());
    return 1;
  }
  auto watcher = pravik::try_start_thread("the recording's watcher", [this] { watch(); });
  if (!watcher) {
    stop_sources();
    emit_error("Could not record: the system gave no thread for it");
    return 1;
  }
  watcher_ = std::move(*watcher);
  emit_event("ready");
  enum class State { armed, recording, paused } state = State::armed;
  auto start = [&]() -> bool {
    if (auto s = begin_take(); !s) {
      emit_error(s.message());
      return false;
    }
    return true;
  };
  if (!o_.armed) {
    if (!start()) return discard(), 1;
    state = State::recording;
    emit_event("started");
  }
  std::string line;
  for (LineRead got; (got = read_command_line(std::cin, line)) != LineRead::end;) {
    {
      std::lock_guard lock(m_);
      if (!failure_.empty()) break;
    }
    if (got == LineRead::too_long) {
      std::cerr << "A command line of more than " << kMaxCommandLine
                << " bytes was passed over: " << line_for_log(line) << "\n";
      continue;
    }
    auto command = parse_command(line);
    if (!command) {
      std::cerr << "Unknown command: " << line_for_log(line) << "\n";
      continue;
    }
    switch (command->kind) {
      case CommandKind::go:
        if (state != State::armed) break;
        if (!start()) return discard(), 1;
        state = State::recording;
        emit_event("started");
        break;
      case CommandKind::pause:
        if (state != State::recording) break;
        end_take();
        state = State::paused;
        emit_event("paused");
        send_takes();
        break;
      case CommandKind::resume:
        if (state != State::paused) break;
        if (!start()) return discard(), 1;
        state = State::recording;
        emit_event("resumed");
        break;
      case CommandKind::drop_take: {
        if (state != State::paused) break;
        {
          std::lock_guard lock(m_);
          if (takes_.empty()) break;
          std::error_code ec;
          fs::remove(takes_.back().path, ec);
          fs::remove(take_path(parts_, "clean", takes_.back().number), ec);
          fs::remove(take_path(parts_, "camera", takes_.back().number), ec);
          kept_before_ = std::max(0.0, kept_before_ - takes_.back().seconds);
          takes_.pop_back();
          events_.drop_after(kept_before_);
        }
        send_takes();
        break;
      }
      case CommandKind::stop:
        return finish();
      case CommandKind::discard:
        return discard();
      case CommandKind::draw_on:
      case CommandKind::draw_off:
        break;  // drawing happens in the application's own window; nothing to record
      case CommandKind::mark:
      case CommandKind::gone: {
        std::lock_guard lock(m_);
        double now = kept_before_ + (take_ ? steady_seconds() - take_start_ : 0);
        events_.mark(command->kind == CommandKind::gone, now, command->object);
        break;
      }
    }
  }
  std::string failure;
  {
    std::lock_guard lock(m_);
    failure = failure_;
  }
  std::string grab = composed_ ? composer_.failure() : streamed_ ? stream_.failure() : video_.failure();
  if (failure.empty() && !grab.empty()) failure = "The screen grab ended: " + grab;
  // Whoever started us is gone (or the recording failed): the takes stay in the parts folder,
  // closed cleanly, for `recover` to join at the next launch.
  end_take();
  stop_sources();
  snapshot_events();
  if (!failure.empty()) {
    emit_error(failure);
    return 1;
  }
  return 0;
}

}  // namespace

int run_record(const RecordOptions& options) {
  // A reader that went away must not kill us before the takes are closed.
  signal(SIGPIPE, SIG_IGN);
  Recording r(options);
  return r.run();
}

}  // namespace recorder
