// The sound server (PulseAudio, or PipeWire's PulseAudio service) behind the audio layer's Host
// interface. One connection is made when the host is created and kept for the process; the device
// list is read then and again only when the server reports a device added or removed or a new
// default, so listing devices never waits for the server and opening a stream is one round trip.
// Device ids are handed out per direction and server name and never reused.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.h"
#include "platform/audio/audio_host.h"

namespace pravik::platform::audio {
namespace {

constexpr std::string_view kTarget = log::app_target<"audio_host">;

// The server sends a record stream's samples in pieces of this length; smaller pieces mean the
// first samples of a new stream arrive sooner, and a stop, which waits for the piece that holds
// its moment, ends sooner. PipeWire's service of the protocol hands out none shorter than 256
// frames at 48 kHz by default (5.3 ms).
constexpr pa_usec_t kRecordFragmentUs = 5'000;
// A playback stream asks for this much ahead, so a short sound ends when its last sample is out.
constexpr pa_usec_t kPlaybackTargetUs = 40'000;

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// With the mainloop lock held: waits until done() holds or the limit has passed; answers done().
template <class Done>
bool wait_for(pa_threaded_mainloop* ml, Done done, std::chrono::milliseconds limit) {
  struct Timer {
    pa_threaded_mainloop* ml;
    bool fired = false;
  } timer{ml};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml);
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(limit.count()) * 1000);
  pa_time_event* event = api->time_new(
      api, &tv,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->fired = true;
        pa_threaded_mainloop_signal(t->ml, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml);
  api->time_free(event);
  return done();
}

std::optional<pa_sample_format_t> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

struct PulseDevice {
  DeviceId id = 0;
  bool input = false;
  std::string server_name;  // the server's own name, which streams are connected to
  std::string description;  // the name the user reads
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::string monitor_of;  // an input that records an output: that output's server name
};

struct ListedDevice {
  std::string server_name, description;
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::string monitor_of;
};

// One refresh of the device list in flight: three server queries whose answers arrive on the
// mainloop thread; the last one to end commits the whole list at once.
struct Snapshot;

// Shared between a stream handle and the server's callbacks, which run on the mainloop thread
// under its lock; the handle clears the callbacks under that lock before freeing it.
struct StreamContext {
  pa_threaded_mainloop* ml = nullptr;
  InputDataCallback input;
  OutputDataCallback output;
  StreamErrorCallback error;
  size_t bytes_per_sample = 4;
  size_t frame_bytes = 4;
  bool ready = false;
  bool stopping = false;
};

void stream_state_cb(pa_stream* s, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY) c->ready = true;
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && c->ready && !c->stopping && c->error) {
    const int err = pa_context_errno(pa_stream_get_context(s));
    c->error(st == PA_STREAM_FAILED ? std::string("the sound server ended the stream: ") + pa_strerror(err)
                                    : std::string("the stream ended"));
  }
  pa_threaded_mainloop_signal(c->ml, 0);
}

void stream_read_cb(pa_stream* s, size_t, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) is a stretch the server has nothing for; it is skipped.
    if (data && c->input && !c->stopping) c->input(data, bytes / c->bytes_per_sample);

    pa_stream_drop(s);
  }
}

void stream_write_cb(pa_stream* s, size_t wanted, void* user) {
  auto* c = static_cast<StreamContext*>(user);
  while (wanted > 0) {
    void* buf = nullptr;
    size_t bytes = wanted;
    if (pa_stream_begin_write(s, &buf, &bytes) < 0 || !buf) return;
    bytes -= bytes % c->frame_bytes;
    if (bytes == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    if (c->output && !c->stopping)
      c->output(buf, bytes / c->bytes_per_sample);
    else
      std::memset(buf, 0, bytes);
    pa_stream_write(s, buf, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    wanted -= std::min(bytes, wanted);
  }
}

class PulseHost;

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseHost> host, pa_threaded_mainloop* ml, pa_stream* s,
              std::unique_ptr<StreamContext> ctx)
      : host_(std::move(host)), ml_(ml), stream_(s), ctx_(std::move(ctx)) {}
  ~PulseStream() override {
    MainloopLock lock(ml_);
    ctx_->stopping = true;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool corked) {
    MainloopLock lock(ml_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return make_error("the stream is not running");
    if (pa_stream_is_corked(stream_) == (corked ? 1 : 0)) return {};
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
    if (!op) return make_error(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    pa_operation_unref(op);
    return {};
  }

  std::shared_ptr<PulseHost> host_;  // keeps the connection and its thread alive
  pa_threaded_mainloop* ml_;
  pa_stream* stream_;
  std::unique_ptr<StreamContext> ctx_;
};

class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  ~PulseHost() override {
    if (ml_) pa_threaded_mainloop_stop(ml_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_threaded_mainloop_free(ml_);
  }

  Status connect(std::chrono::milliseconds limit) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return make_error("cannot make the sound server's event loop");
    pa_threaded_mainloop_set_name(ml_, "sound-server");
    if (pa_threaded_mainloop_start(ml_) < 0) return make_error("cannot start the sound server's event loop");
    MainloopLock lock(ml_);
    return connect_locked(limit);
  }

  std::string name() const override { return "PulseAudio"; }

  Result<std::vector<DeviceId>> devices() override {
    if (auto st = alive(); !st) return st.error();
    std::lock_guard lock(registry_mutex_);
    std::vector<DeviceId> out;
    for (const auto& d : present_) out.push_back(d.id);
    return out;
  }

  Result<std::string> device_name(DeviceId device) override {
    std::lock_guard lock(registry_mutex_);
    const PulseDevice* d = find(device);
    if (!d) return make_error("no such audio device: " + std::to_string(device));
    return d->description;
  }

  Result<DeviceId> default_input_device() override { return default_device(true); }
  Result<DeviceId> default_output_device() override { return default_device(false); }

  Result<StreamConfig> default_input_config(DeviceId device) override { return default_config(device, true); }
  Result<StreamConfig> default_output_config(DeviceId device) override {
    return default_config(device, false);
  }

  Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) override {
    return supported(device, true);
  }
  Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) override {
    return supported(device, false);
  }

  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                     InputDataCallback data,
                                                     StreamErrorCallback error) override {
    auto ctx = std::make_unique<StreamContext>();
    ctx->input = std::move(data);
    ctx->error = std::move(error);
    return open(device, config, true, std::move(ctx));
  }

  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId device, const StreamConfig& config,
                                                      OutputDataCallback data,
                                                      StreamErrorCallback error) override {
    auto ctx = std::make_unique<StreamContext>();
    ctx->output = std::move(data);
    ctx->error = std::move(error);
    return open(device, config, false, std::move(ctx));
  }

  std::optional<DeviceId> monitored_output(DeviceId input) override {
    std::lock_guard lock(registry_mutex_);
    const PulseDevice* d = find(input);
    if (!d || !d->input || d->monitor_of.empty()) return std::nullopt;
    for (const auto& o : present_)
      if (!o.input && o.server_name == d->monitor_of) return o.id;
    return std::nullopt;
  }

 private:
  // A connection lost (the server restarted) is made again, once per call, so the microphone
  // comes back without a restart of the program; ids stay those of the same devices.
  Status alive() {
    MainloopLock lock(ml_);
    if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
    log::warn(kTarget, "The sound server connection was lost ({}); connecting again",
              pa_strerror(pa_context_errno(ctx_)));
    return connect_locked(std::chrono::seconds(2));
  }

  // With the mainloop lock held: a new connection, subscribed to device changes, with the device
  // list read.
  Status connect_locked(std::chrono::milliseconds limit) {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Pravik");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.pravik.desktop");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "pravik");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), "Pravik", props);
    pa_proplist_free(props);
    if (!ctx_) return make_error("cannot make a sound server connection");
    pa_context_set_state_callback(
        ctx_,
        [](pa_context*, void* user) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
        },
        ml_);
    // A sound server that is not running is not started behind the user's back.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return make_error(std::string("no sound server: ") + pa_strerror(pa_context_errno(ctx_)));
    auto settled = [this] {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    };
    wait_for(ml_, settled, limit);
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return make_error(std::string("the sound server does not answer: ") +
                        pa_strerror(pa_context_errno(ctx_)));
    pa_context_set_subscribe_callback(ctx_, subscribe_cb, this);
    if (pa_operation* op = pa_context_subscribe(
            ctx_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
      pa_operation_unref(op);
    const uint64_t before = commits_;
    start_refresh();
    if (!wait_for(
            ml_, [&] { return commits_ > before; }, limit))
      return make_error("the sound server did not list its devices");
    return {};
  }

  const PulseDevice* find(DeviceId id) const {  // registry lock held
    for (const auto& d : present_)
      if (d.id == id) return &d;
    return nullptr;
  }

  Result<DeviceId> default_device(bool input) {
    if (auto st = alive(); !st) return st.error();
    std::lock_guard lock(registry_mutex_);
    const std::string& want = input ? default_source_ : default_sink_;
    for (const auto& d : present_)
      if (d.input == input && d.server_name == want) return d.id;
    return make_error(input ? "no default input device" : "no default output device");
  }

  Result<StreamConfig> default_config(DeviceId device, bool input) {
    std::lock_guard lock(registry_mutex_);
    const PulseDevice* d = find(device);
    if (!d) return make_error("no such audio device: " + std::to_string(device));
    if (d->input != input)
      return make_error(input ? "the device has no input channels" : "the device has no output channels");
    StreamConfig c;
    c.channels = d->channels;
    c.sample_rate = d->rate;
    c.sample_format = SampleFormat::F32;
    return c;
  }

  Result<std::vector<ConfigRange>> supported(DeviceId device, bool input) {
    std::lock_guard lock(registry_mutex_);
    const PulseDevice* d = find(device);
    if (!d) return make_error("no such audio device: " + std::to_string(device));
    if (d->input != input) return std::vector<ConfigRange>{};
    // The server converts rate, channels and format for every stream; these are what it is asked
    // for in practice: the device's own layout, or mono, in float or 16-bit.
    std::vector<ConfigRange> out;
    for (uint16_t ch : {d->channels, uint16_t{1}}) {
      for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16})
        out.push_back(ConfigRange{ch, 8000, 192000, std::nullopt, f});
      if (d->channels == 1) break;
    }
    return out;
  }

  Result<std::unique_ptr<Stream>> open(DeviceId device, const StreamConfig& config, bool input,
                                       std::unique_ptr<StreamContext> ctx) {
    auto fmt = pa_format(config.sample_format);
    if (!fmt)
      return make_error("sample format " + std::string(sample_format_name(config.sample_format)) +
                        " is not supported by the sound server");
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
      return make_error("a stream needs between 1 and " + std::to_string(PA_CHANNELS_MAX) + " channels");
    if (auto st = alive(); !st) return st.error();
    std::string target;
    {
      std::lock_guard lock(registry_mutex_);
      const PulseDevice* d = find(device);
      if (!d) return make_error("no such audio device: " + std::to_string(device));
      if (d->input != input)
        return make_error(input ? "the device has no input channels" : "the device has no output channels");
      target = d->server_name;
    }
    pa_sample_spec spec{*fmt, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return make_error("the sound server refuses this stream format");
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    ctx->ml = ml_;
    ctx->bytes_per_sample = sample_format_bytes(config.sample_format);
    ctx->frame_bytes = pa_frame_size(&spec);

    MainloopLock lock(ml_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, input ? "production" : "event");
    pa_stream* s = pa_stream_new_with_proplist(ctx_, input ? "Dictation" : "Sound", &spec, &map, props);
    pa_proplist_free(props);
    if (!s) return make_error(pa_strerror(pa_context_errno(ctx_)));
    pa_stream_set_state_callback(s, stream_state_cb, ctx.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (input) {
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kRecordFragmentUs, &spec));
      pa_stream_set_read_callback(s, stream_read_cb, ctx.get());
      rc = pa_stream_connect_record(s, target.c_str(), &attr, flags);
    } else {
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackTargetUs, &spec));
      pa_stream_set_write_callback(s, stream_write_cb, ctx.get());
      rc = pa_stream_connect_playback(s, target.c_str(), &attr, flags, nullptr, nullptr);
    }
    auto fail = [&](std::string text) -> Result<std::unique_ptr<Stream>> {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return make_error(std::move(text));
    };
    if (rc < 0) return fail(pa_strerror(pa_context_errno(ctx_)));
    auto settled = [s] {
      const pa_stream_state_t st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    };
    if (!wait_for(ml_, settled, std::chrono::seconds(5)))
      return fail("the sound server did not open the stream");
    if (pa_stream_get_state(s) != PA_STREAM_READY) return fail(pa_strerror(pa_context_errno(ctx_)));
    return std::unique_ptr<Stream>(new PulseStream(shared_from_this(), ml_, s, std::move(ctx)));
  }

  // ---- The device list

  void start_refresh();  // on the mainloop thread or with its lock held
  void commit(const Snapshot& snap);
  static void finish(Snapshot* s);

  static void subscribe_cb(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A device's own changes (volume, running or idle) leave the list as it is.
    const bool device_came_or_went =
        (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
        kind != PA_SUBSCRIPTION_EVENT_CHANGE;
    if (device_came_or_went || facility == PA_SUBSCRIPTION_EVENT_SERVER)
      static_cast<PulseHost*>(user)->start_refresh();
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  uint64_t commits_ = 0;  // under the mainloop lock

  mutable std::mutex registry_mutex_;
  std::vector<PulseDevice> present_;  // sources, then sinks, in the server's order
  std::string default_source_, default_sink_;
  std::map<std::pair<bool, std::string>, DeviceId> ids_;
  DeviceId next_id_ = 0;
};

struct Snapshot {
  PulseHost* host = nullptr;
  pa_threaded_mainloop* ml = nullptr;
  int pending = 0;
  bool failed = false;
  std::vector<ListedDevice> sources, sinks;
  std::string default_source, default_sink;
};

template <class Info>
ListedDevice listed(const Info* i) {
  ListedDevice d;
  d.server_name = i->name ? i->name : "";
  d.description = i->description && *i->description ? i->description : d.server_name;
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  return d;
}

// One query of a refresh has ended; the last one commits the list (unless one failed, which
// leaves the old list in place) and wakes a thread waiting for the list.
void PulseHost::finish(Snapshot* s) {
  if (--s->pending > 0) return;
  if (!s->failed) s->host->commit(*s);
  pa_threaded_mainloop_signal(s->ml, 0);
  delete s;
}

void PulseHost::commit(const Snapshot& snap) {
  std::lock_guard lock(registry_mutex_);
  std::vector<PulseDevice> next;
  auto add = [&](const ListedDevice& l, bool input) {
    auto key = std::make_pair(input, l.server_name);
    auto it = ids_.find(key);
    if (it == ids_.end()) it = ids_.emplace(key, next_id_++).first;
    next.push_back(
        PulseDevice{it->second, input, l.server_name, l.description, l.rate, l.channels, l.monitor_of});
  };
  for (const auto& l : snap.sources) add(l, true);
  for (const auto& l : snap.sinks) add(l, false);
  present_ = std::move(next);
  default_source_ = snap.default_source;
  default_sink_ = snap.default_sink;
  ++commits_;
  log::debug(kTarget, "Sound server devices: {} inputs, {} outputs; default input '{}', default output '{}'",
             snap.sources.size(), snap.sinks.size(), default_source_, default_sink_);
}

void PulseHost::start_refresh() {
  auto* s = new Snapshot{this, ml_};
  s->pending = 3;
  pa_operation* ops[] = {
      pa_context_get_server_info(
          ctx_,
          [](pa_context*, const pa_server_info* i, void* user) {
            auto* snap = static_cast<Snapshot*>(user);
            if (i) {
              snap->default_source = i->default_source_name ? i->default_source_name : "";
              snap->default_sink = i->default_sink_name ? i->default_sink_name : "";
            } else {
              snap->failed = true;
            }
            finish(snap);
          },
          s),
      pa_context_get_source_info_list(
          ctx_,
          [](pa_context*, const pa_source_info* i, int eol, void* user) {
            auto* snap = static_cast<Snapshot*>(user);
            if (eol == 0 && i) {
              snap->sources.push_back(listed(i));
              if (i->monitor_of_sink_name) snap->sources.back().monitor_of = i->monitor_of_sink_name;
              return;
            }
            if (eol < 0) snap->failed = true;
            finish(snap);
          },
          s),
      pa_context_get_sink_info_list(
          ctx_,
          [](pa_context*, const pa_sink_info* i, int eol, void* user) {
            auto* snap = static_cast<Snapshot*>(user);
            if (eol == 0 && i) {
              snap->sinks.push_back(listed(i));
              return;
            }
            if (eol < 0) snap->failed = true;
            finish(snap);
          },
          s),
  };
  // The answers arrive on the mainloop thread, never before this returns; a query that could not
  // be sent counts down here.
  int missing = 0;
  for (pa_operation* op : ops) {
    if (op)
      pa_operation_unref(op);
    else
      ++missing;
  }
  if (missing > 0) s->failed = true;
  while (missing-- > 0) finish(s);
}

}  // namespace

Result<std::shared_ptr<Host>> make_pulse_host(std::chrono::milliseconds connect_limit) {
  auto host = std::make_shared<PulseHost>();
  if (auto st = host->connect(connect_limit); !st) return st.error();
  return std::shared_ptr<Host>(host);
}

}  // namespace pravik::platform::audio
