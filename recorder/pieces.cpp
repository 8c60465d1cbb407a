// Takes on disk: naming and listing them, joining them end to end into the recording, and the
// `recover` command that joins what a recorder that died left behind.
#include "recorder/pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/atomic_file.h"
#include "recorder/media.h"
#include "recorder/protocol.h"

namespace recorder {

namespace fs = std::filesystem;

fs::path parts_dir(const fs::path& recording) {
  return fs::path(recording.string() + ".parts");
}

fs::path take_path(const fs::path& parts, const std::string& kind, int number) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%04d.mp4", kind.c_str(), number);
  return parts / name;
}

std::vector<fs::path> take_files(const fs::path& parts, const std::string& kind) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parts, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() == kind.size() + 9 && name.rfind(kind + "-", 0) == 0 && name.ends_with(".mp4"))
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Takes are read from a folder another program could write into: only a regular file is opened, a
// FIFO would hold the open for ever and a link could point anywhere. The file is opened once here
// and handed to FFmpeg through its descriptor's name, so what was checked is what is read.
InputPtr open_take(const fs::path& take) {
  const int fd = ::open(take.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  AVFormatContext* raw = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (avformat_open_input(&raw, name.c_str(), nullptr, nullptr) < 0) raw = nullptr;
  }
  ::close(fd);
  InputPtr in(raw);
  if (in && avformat_find_stream_info(raw, nullptr) < 0) in.reset();
  return in;
}

// Where a take's time line ends: the end of its last picture. One pass over the packets, none kept.
double picture_end(AVFormatContext* in, int video) {
  double end = 0;
  PacketPtr pkt = make_packet();
  while (av_read_frame(in, pkt.get()) >= 0) {
    if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE) {
      AVRational tb = in->streams[video]->time_base;
      end = std::max(end, (pkt->pts + std::max<std::int64_t>(pkt->duration, 0)) * av_q2d(tb));
    }
    av_packet_unref(pkt.get());
  }
  return end;
}

// The events file of the parts folder, read only when it is a regular file of a sane size.
constexpr off_t kMaxEventsBytes = off_t(256) * 1024 * 1024;
std::optional<std::string> read_parts_events(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxEventsBytes) {
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    bytes.resize(got);
    text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// Removes the work file on every way out but the one that renamed it.
struct WorkFile {
  fs::path path;
  bool kept = false;
  ~WorkFile() {
    std::error_code ec;
    if (!kept) fs::remove(path, ec);
  }
};

}  // namespace

pravik::Result<Joined> join_takes(const std::vector<fs::path>& takes, const fs::path& out) {
  // Declared before the output so that it is removed after the output is closed.
  WorkFile work{out.string() + ".part"};
  OutputFile file;
  bool started = false;
  double offset = 0;  // where the next take begins on the joined time line
  std::vector<std::int64_t> last_dts;
  std::vector<AVRational> out_tb;
  for (const auto& take : takes) {
    // A take is read twice, first for where its pictures end and then to copy it, so that however
    // long it is only one packet is held at a time.
    InputPtr in = open_take(take);
    if (!in) continue;  // never got a header, or not a file
    const int video_in = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_in < 0) continue;
    // The take ends with its last picture; sound beyond it would overlap the next take.
    const double take_end = picture_end(in.get(), video_in);
    in = open_take(take);
    if (!in || av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) != video_in) continue;
    AVFormatContext* raw = in.get();
    if (!started) {
      AVDictionary* opts = nullptr;
      if (auto s = file.open(work.path.string(), "mp4", nullptr); !s) return s.error();
      for (unsigned i = 0; i < raw->nb_streams; ++i) {
        AVStream* o = avformat_new_stream(file.get(), nullptr);
        avcodec_parameters_copy(o->codecpar, raw->streams[i]->codecpar);
        o->codecpar->codec_tag = 0;
        o->time_base = raw->streams[i]->time_base;
      }
      // The index at the front lets players start before the whole file has arrived.
      av_dict_set(&opts, "movflags", "+faststart", 0);
      if (auto s = file.begin(&opts); !s) {
        av_dict_free(&opts);
        return s.error();
      }
      av_dict_free(&opts);
      for (unsigned i = 0; i < file.get()->nb_streams; ++i)
        out_tb.push_back(file.get()->streams[i]->time_base);
      last_dts.assign(out_tb.size(), AV_NOPTS_VALUE);
      started = true;
    }
    PacketPtr p = make_packet();
    while (av_read_frame(raw, p.get()) >= 0) {
      const int si = p->stream_index;
      if (si >= int(out_tb.size()) || p->pts == AV_NOPTS_VALUE) {
        av_packet_unref(p.get());
        continue;
      }
      AVRational in_tb = raw->streams[si]->time_base;
      if (si != video_in && p->pts * av_q2d(in_tb) >= take_end) {
        av_packet_unref(p.get());
        continue;
      }
      std::int64_t shift = std::llround(offset / av_q2d(out_tb[si]));
      av_packet_rescale_ts(p.get(), in_tb, out_tb[si]);
      p->pts += shift;
      p->dts = (p->dts == AV_NOPTS_VALUE ? p->pts : p->dts + shift);
      if (last_dts[si] != AV_NOPTS_VALUE && p->dts <= last_dts[si]) {
        p->dts = last_dts[si] + 1;
        if (p->pts < p->dts) p->pts = p->dts;
      }
      last_dts[si] = p->dts;
      p->stream_index = si;
      p->pos = -1;
      // The muxer takes the packet's data over and leaves it blank.
      int rc = av_interleaved_write_frame(file.get(), p.get());
      if (rc < 0) return pravik::make_error("Could not write " + out.string() + ": " + av_error_text(rc));
    }
    offset += take_end;
  }
  if (!started || offset <= 0) {
    if (started) (void)file.finish();
    return pravik::make_error("No pieces found");
  }
  if (auto s = file.finish(); !s) return s.error();
  std::error_code ec;
  fs::rename(work.path, out, ec);
  if (ec) return pravik::make_error("Could not put the recording at " + out.string() + ": " + ec.message());
  work.kept = true;
  Joined j;
  j.seconds = offset;
  j.bytes = fs::file_size(out, ec);
  return j;
}

pravik::Result<Joined> probe_recording(const fs::path& file) {
  auto in = open_input(file.string(), nullptr, nullptr);
  if (!in) return in.error();
  Joined j;
  j.seconds = media_seconds(in->get());
  std::error_code ec;
  j.bytes = fs::file_size(file, ec);
  return j;
}

namespace {

void answer_failed(const std::string& message) {
  emit({{"event", "failed"}, {"message", message}});
}

void answer_kept(const fs::path& path, const Joined& j, bool finished, bool camera_filmed) {
  nlohmann::ordered_json a = {{"event", "kept"},  {"path", path.string()}, {"seconds", j.seconds},
                              {"bytes", j.bytes}, {"finished", finished},  {"cameraFilmed", camera_filmed}};
  emit(a);
}

}  // namespace

int run_recover(const std::string& out_text) {
  fs::path out(out_text);
  fs::path parts = parts_dir(out);
  std::error_code ec;
  bool have_parts = fs::is_directory(parts, ec);
  fs::path media = out.string() + ".media";
  // A recording whose final file exists was finished: the parts are only left over.
  if (fs::is_regular_file(out, ec)) {
    auto j = probe_recording(out);
    if (!j) {
      answer_failed(j.message());
      return 1;
    }
    bool filmed = fs::exists(media / "camera-filmed.txt", ec);
    if (have_parts) fs::remove_all(parts, ec);
    answer_kept(out, *j, true, filmed);
    return 0;
  }
  if (!have_parts) {
    answer_failed("No pieces found");
    return 1;
  }
  emit({{"event", "working"}, {"path", out.string()}});
  auto j = join_takes(take_files(parts, "take"), out);
  if (!j) {
    answer_failed(j.message());
    return 1;
  }
  bool filmed = fs::exists(parts / kCameraFilmedMarker, ec);
  // The events seen up to the last second written, and the camera's own film, go beside it.
  if (auto events = read_parts_events(parts / kPartsEvents))
    (void)pravik::write_file_atomically(out.string() + ".events.json", *events);
  auto camera_takes = take_files(parts, "camera");
  if (!camera_takes.empty()) {
    fs::create_directories(media, ec);
    (void)join_takes(camera_takes, media / "camera.mp4");
  }
  auto clean_takes = take_files(parts, "clean");
  if (!clean_takes.empty()) {
    fs::create_directories(media, ec);
    (void)join_takes(clean_takes, media / "clean.mp4");
  }
  if (filmed) {
    fs::create_directories(media, ec);
    (void)pravik::write_file_atomically(media / "camera-filmed.txt", "");
  }
  fs::remove_all(parts, ec);
  answer_kept(out, *j, false, filmed);
  return 0;
}

}  // namespace recorder
