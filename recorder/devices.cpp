// The `devices` answer: microphones from the sound server (one short-lived PulseAudio connection,
// never autospawned, the default source marked usual) and cameras from the V4L2 devices under /dev
// that say they capture video. No sound server still lists the cameras.
#include "recorder/devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace recorder {
namespace {

struct Query {
  pa_mainloop* loop = nullptr;
  SoundServer result;
  int pending = 0;
  bool failed = false;
};

void done_one(Query* q) {
  if (--q->pending == 0) pa_mainloop_quit(q->loop, 0);
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<Query*>(data);
  if (info) {
    if (info->default_sink_name) q->result.default_sink = info->default_sink_name;
    if (info->default_source_name) q->result.default_source = info->default_source_name;
  }
  done_one(q);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol) {
    done_one(q);
    return;
  }
  if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's monitor is system sound
  q->result.microphones.push_back({info->name, info->description ? info->description : info->name, false});
}

void on_state(pa_context* c, void* data) {
  auto* q = static_cast<Query*>(data);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      q->pending = 2;
      pa_operation_unref(pa_context_get_server_info(c, on_server, q));
      pa_operation_unref(pa_context_get_source_info_list(c, on_source, q));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      q->failed = true;
      pa_mainloop_quit(q->loop, 1);
      break;
    default:
      break;
  }
}

}  // namespace

pravik::Result<SoundServer> query_sound_server() {
  Query q;
  q.loop = pa_mainloop_new();
  pa_context* c = pa_context_new(pa_mainloop_get_api(q.loop), "screen-recorder");
  pa_context_set_state_callback(c, on_state, &q);
  std::string error;
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = pa_strerror(pa_context_errno(c));
  } else {
    int rc = 0;
    pa_mainloop_run(q.loop, &rc);
    if (q.failed) error = pa_strerror(pa_context_errno(c));
  }
  pa_context_disconnect(c);
  pa_context_unref(c);
  pa_mainloop_free(q.loop);
  if (!error.empty()) return pravik::make_error("Could not reach the sound server: " + error);
  for (auto& m : q.result.microphones) m.usual = m.id == q.result.default_source;
  return q.result;
}

std::vector<DeviceEntry> list_cameras() {
  std::vector<DeviceEntry> out;
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("video", 0) == 0) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (caps & V4L2_CAP_VIDEO_CAPTURE) out.push_back({p, reinterpret_cast<const char*>(cap.card), false});
    }
    ::close(fd);
  }
  if (!out.empty()) out.front().usual = true;
  return out;
}

nlohmann::ordered_json devices_json(const std::vector<DeviceEntry>& microphones,
                                    const std::vector<DeviceEntry>& cameras) {
  auto list = [](const std::vector<DeviceEntry>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : v) a.push_back({{"id", d.id}, {"name", d.name}, {"usual", d.usual}});
    return a;
  };
  return {{"microphones", list(microphones)}, {"cameras", list(cameras)}};
}

}  // namespace recorder
