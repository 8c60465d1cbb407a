// The output the start sound goes through, as PulseAudio describes it (latency and Bluetooth
// transport), and the playing of the short sounds through the capture's kept sounds.
#include "app/recording/sounds.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

#include "app/capture/sounds.h"
#include "app/settings/settings.h"

namespace pravik::recording {

namespace {

struct Query {
  pa_mainloop* loop = nullptr;
  std::optional<std::string> wanted;  // a sink's description or name; none: the default sink
  std::string default_sink;
  bool done = false;
  OutputFacts facts;
  OutputFacts default_facts;
};

OutputFacts facts_of(const pa_sink_info* i) {
  OutputFacts f;
  f.found = true;
  const pa_usec_t usec = i->latency ? i->latency : i->configured_latency;
  f.latency_ms = static_cast<std::uint32_t>(usec / 1000);
  const char* bus = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS);
  f.bluetooth = bus && std::string(bus) == "bluetooth";
  return f;
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol) {
    q->done = true;
    return;
  }
  if (!i) return;
  if (q->wanted && !q->facts.found &&
      ((i->description && *q->wanted == i->description) || *q->wanted == i->name))
    q->facts = facts_of(i);
  if (i->name && q->default_sink == i->name) q->default_facts = facts_of(i);
}

void on_server(pa_context* c, const pa_server_info* i, void* data) {
  auto* q = static_cast<Query*>(data);
  if (i && i->default_sink_name) q->default_sink = i->default_sink_name;
  pa_operation* op = pa_context_get_sink_info_list(c, on_sink, q);
  if (op)
    pa_operation_unref(op);
  else
    q->done = true;
}

void on_state(pa_context* c, void* data) {
  auto* q = static_cast<Query*>(data);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      pa_operation* op = pa_context_get_server_info(c, on_server, q);
      if (op)
        pa_operation_unref(op);
      else
        q->done = true;
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      q->done = true;
      break;
    default:
      break;
  }
}

}  // namespace

OutputFacts pulse_output_facts(const std::optional<std::string>& selected) {
  Query q;
  if (names_a_device(selected)) q.wanted = selected;
  q.loop = pa_mainloop_new();
  if (!q.loop) return {};
  pa_context* c = pa_context_new(pa_mainloop_get_api(q.loop), "Pravik");
  if (c && pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    pa_context_set_state_callback(c, on_state, &q);
    // A sound server that does not answer within a second leaves the sound timed by the floor.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!q.done && std::chrono::steady_clock::now() < deadline) {
      if (pa_mainloop_prepare(q.loop, 20000) < 0 || pa_mainloop_poll(q.loop) < 0 ||
          pa_mainloop_dispatch(q.loop) < 0)
        break;
    }
    pa_context_disconnect(c);
  }
  if (c) pa_context_unref(c);
  pa_mainloop_free(q.loop);
  return q.facts.found ? q.facts : q.default_facts;
}

namespace {

std::optional<std::filesystem::path> resolve(const std::function<std::optional<std::filesystem::path>()>& dir,
                                             const std::string& relative) {
  auto base = dir ? dir() : std::nullopt;
  if (!base) return std::nullopt;
  // The resource folder holds "sounds/..."; the kinds name their files as "resources/sounds/...".
  std::string rest = relative.rfind("resources/", 0) == 0 ? relative.substr(10) : relative;
  std::error_code ec;
  auto p = *base / rest;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Through the capture's kept sounds, so a repeated sound cuts its last play short instead of
// sounding over it, whichever feature played it.
bool play_file(EventSound kind, const std::filesystem::path& path) {
  const auto plan = capture::plan_event_sound(settings::load_settings(), false, false);
  if (!plan) return false;
  capture::play_kept_sound(kind, path.string(), *plan);
  return true;
}

}  // namespace

void fill_sound_hooks(SessionHooks& h, std::function<std::optional<std::filesystem::path>()> resource_dir) {
  h.output_facts = [](const std::optional<std::string>& selected) { return pulse_output_facts(selected); };
  h.audio_feedback_on = [] { return settings::load_settings().audio_feedback; };
  h.selected_output = [] { return settings::load_settings().selected_output_device; };
  h.play_event_sound = [resource_dir](EventSound kind) {
    if (auto p = resolve(resource_dir, event_sound_resource(kind))) play_file(kind, *p);
  };
  h.play_start_sound = [resource_dir] {
    auto p = resolve(resource_dir, event_sound_resource(EventSound::recording_started));
    return p && play_file(EventSound::recording_started, *p);
  };
}

}  // namespace pravik::recording
