// The GTK preview host and its entry points; see preview_host.h. Every field is touched on the
// main thread only: loads and frames come back through g_idle_add, holding the host weakly (frames)
// or strongly (loads), and a load's result counts only while its generation is current.
#include "app/preview/preview_host.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"
#include "platform/audio/audio_host.h"
#include "render/audio.h"
#include "render/canvas.h"
#include "render/text.h"

namespace pravik::preview {
namespace {

constexpr std::string_view kLog = "vakro_app_lib::preview";

// Runs a job on the main loop.
void post(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string error_message(const std::string& text) {
  return nlohmann::json{{"type", "error"}, {"message", text}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<PreviewHost> PreviewHost::create(GtkOverlay* overlay, MessageSink sink) {
  std::shared_ptr<PreviewHost> host(new PreviewHost);
  host->sink_ = std::move(sink);
  host->compositor_ = std::make_unique<render::FrameCompositor>();
  host->sound_ = std::make_unique<PreviewSound>(platform::audio::host());
  host->layer_ = gtk_fixed_new();
  host->area_ = gtk_drawing_area_new();
  gtk_fixed_put(GTK_FIXED(host->layer_), host->area_, 0, 0);
  g_signal_connect(host->area_, "draw", G_CALLBACK(on_draw), host.get());
  gtk_container_add(GTK_CONTAINER(overlay), host->layer_);
  gtk_widget_show(host->layer_);
  gtk_widget_hide(host->area_);
  // The playback clock: frames at 60 per second, time messages at 30 per second.
  std::weak_ptr<PreviewHost> weak = host;
  auto* holder = new std::weak_ptr<PreviewHost>(weak);
  host->timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 16,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<PreviewHost>*>(data)->lock();
        return self && self->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::weak_ptr<PreviewHost>*>(data); });
  return host;
}

PreviewHost::~PreviewHost() {
  tear_down();
}

double PreviewHost::current_time() const {
  if (!sound_) return 0;
  double t = sound_->position();
  return made_ ? std::clamp(t, 0.0, made_->duration) : t;
}

bool PreviewHost::tick() {
  if (!layer_) return false;
  if (!sound_->playing() || !made_) return true;
  double t = current_time();
  if (t >= made_->duration) {
    // Played to the end: the clock stops on the last frame.
    sound_->pause();
    sound_->seek(made_->duration);
    request_frame(made_->duration, false);
    send_time();
    return true;
  }
  if (!frameInFlight_) request_frame(t, false);
  if (t - lastTimeSent_ >= 1.0 / 30 - 0.004) send_time();
  return true;
}

void PreviewHost::apply_plan(const std::string& text) {
  auto plan = render::read_render_plan(text);
  if (!plan.ok()) {
    send(error_message(plan.message()));
    return;
  }
  if (plan->input == input_ && made_ && recording_ && render::asked_key(*plan) == recording_->asked) {
    auto current = made_->box->get();
    auto scene = render::build_scene(*plan, current->events, current->picture_is_clean, current->video_w,
                                     current->video_h, current->duration, current->picture_starts);
    auto size = render::output_size(*scene, render::kPreviewMaxWidth, render::kPreviewMaxHeight);
    if (scene->timeline == current->timeline && int(size.first) == made_->width &&
        int(size.second) == made_->height) {
      made_->box->set(std::move(scene));
      mix_sound();
      request_frame(current_time(), false);
      send_time();
      return;
    }
    // The timeline or the frame size changed: compose again from the recording already open.
    double rec = render::recording_time(current->timeline, current_time());
    auto made = render::compose_recording(*plan, *recording_, render::kPreviewMaxWidth,
                                          render::kPreviewMaxHeight, render::kPreviewFps);
    if (!made.ok()) {
      log::warn(kLog, "The preview could not compose the recording again: {}", made.message());
      send(error_message(made.message()));
      return;
    }
    bool was_playing = sound_->playing();
    install(std::move(*made));
    auto fresh = made_->box->get();
    seek(render::output_time(fresh->timeline, rec, fresh->timeline.duration));
    if (was_playing) play();
    return;
  }
  input_ = plan->input;
  ++loading_;
  log::debug(kLog, "The preview opens the recording (load {})", loading_);
  load_recording(std::move(*plan), loading_);
}

void PreviewHost::load_recording(render::RenderPlan plan, std::int64_t generation) {
  auto self = shared_from_this();
  const bool started = try_detach_thread("opening the recording", [self, plan = std::move(plan), generation] {
    auto opened = render::open_recording(plan);
    post([self, plan, generation, opened = std::move(opened)]() mutable {
      if (generation != self->loading_) return;  // a newer plan or a close came in between
      if (!opened.ok()) {
        log::warn(kLog, "The preview could not open the recording: {}", opened.message());
        self->input_.clear();
        self->recording_.reset();
        self->send(error_message(opened.message()));
        return;
      }
      self->recording_ = *opened;
      auto made = render::compose_recording(plan, *self->recording_, render::kPreviewMaxWidth,
                                            render::kPreviewMaxHeight, render::kPreviewFps);
      if (!made.ok()) {
        log::warn(kLog, "The preview could not compose the recording: {}", made.message());
        self->input_.clear();
        self->recording_.reset();
        self->send(error_message(made.message()));
        return;
      }
      self->install(std::move(*made));
      log::debug(kLog, "The preview shows the recording at {}x{}", self->made_->width, self->made_->height);
      gtk_widget_show(self->area_);
    });
  });
  if (!started) send(error_message("The recording could not be opened: the system refused a thread for it"));
}

void PreviewHost::install(render::ComposedRecording made) {
  made_ = std::move(made);
  seeking_ = false;
  pendingSeek_.reset();
  sound_->pause();
  sound_->seek(0);
  sound_->set_sound(nullptr);
  mix_sound();
  compositor_->cancel_all_pending();
  request_frame(0, false);
  auto scene = made_->box->get();
  send(nlohmann::json{{"type", "ready"},
                      {"duration", scene->duration},
                      {"width", made_->width},
                      {"height", made_->height},
                      {"videoWidth", scene->video_w},
                      {"videoHeight", scene->video_h}}
           .dump());
}

void PreviewHost::request_frame(double t, bool completes_seek) {
  if (!made_ || !recording_) return;
  frameInFlight_ = true;
  std::weak_ptr<PreviewHost> weak = weak_from_this();
  render::FrameRequest request{recording_->picture_path, t, made_->width, made_->height, made_->box,
                               made_->face_path};
  compositor_->start(std::move(request),
                     [weak, completes_seek](render::FrameEnd end, render::Picture frame, const std::string&) {
                       post([weak, end, frame, completes_seek] {
                         auto self = weak.lock();
                         if (!self) return;
                         self->frameInFlight_ = false;
                         if (end == render::FrameEnd::drawn) self->shown_ = frame;
                         self->frame_arrived(frame, completes_seek);
                       });
                     });
}

void PreviewHost::frame_arrived(render::Picture, bool completes_seek) {
  if (area_) gtk_widget_queue_draw(area_);
  if (!completes_seek || !seeking_) return;
  seeking_ = false;
  if (pendingSeek_) {
    double next = *pendingSeek_;
    pendingSeek_.reset();
    seek(next);
  } else {
    send_time();
  }
}

void PreviewHost::set_rect(double x, double y, double width, double height, double radius) {
  if (!layer_) return;
  gtk_fixed_move(GTK_FIXED(layer_), area_, int(std::lround(x)), int(std::lround(y)));
  gtk_widget_set_size_request(area_, std::max(int(std::lround(width)), 1),
                              std::max(int(std::lround(height)), 1));
  radius_ = std::max(radius, 0.0);
  gtk_widget_queue_draw(area_);
}

void PreviewHost::play() {
  if (!made_) return;
  if (current_time() >= made_->duration - 0.05) sound_->seek(0);
  if (!sound_->playing()) sound_->play(current_time());
  send_time();
}

void PreviewHost::pause() {
  if (!sound_) return;
  sound_->pause();
  send_time();
}

void PreviewHost::mix_sound() {
  if (!made_) return;
  auto scene = made_->box->get();
  std::int64_t generation = ++mixing_;
  std::weak_ptr<PreviewHost> weak = weak_from_this();
  // Decoding and re-timing take a while: the picture plays on meanwhile, silent or with the old mix.
  (void)try_detach_thread("the preview's sound", [weak, scene, generation] {
    auto mixed = render::mix_sound(scene->plan, *scene);
    std::shared_ptr<const std::vector<float>> samples;
    if (mixed) samples = std::make_shared<const std::vector<float>>(std::move(mixed->samples));
    post([weak, generation, samples] {
      auto self = weak.lock();
      if (!self || generation != self->mixing_ || !self->sound_) return;
      self->sound_->set_sound(samples);
    });
  });
}

void PreviewHost::seek(double seconds) {
  if (!made_) return;
  if (seeking_) {
    pendingSeek_ = seconds;
    return;
  }
  seeking_ = true;
  double target = seconds > 0 ? seconds : 0;
  target = std::min(target, std::max(made_->duration, 0.0));
  sound_->seek(target);
  // The seek completes when the frame at its target has been drawn.
  request_frame(target, true);
}

void PreviewHost::send_time() {
  if (!made_) return;
  double t = current_time();
  if (!std::isfinite(t)) return;
  lastTimeSent_ = t;
  auto scene = made_->box->get();
  nlohmann::json message{{"type", "time"},
                         {"t", t},
                         {"playing", sound_->playing()},
                         {"view", render::view_rect(*scene, made_->width, made_->height, t)}};
  if (auto bubble = render::bubble_fractions(*scene, made_->width, made_->height, t))
    message["bubble"] = *bubble;
  if (scene->plan.texts && !scene->plan.texts->empty()) {
    auto boxes = render::text_boxes(made_->width, made_->height, *scene);
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& b : boxes) texts.push_back(b ? nlohmann::json(*b) : nlohmann::json(nullptr));
    message["texts"] = texts;
  }
  send(message.dump());
}

void PreviewHost::send(const std::string& json) {
  if (sink_) sink_(json);
}

void PreviewHost::tear_down() {
  ++loading_;
  ++mixing_;
  // Closes the output; a silent clock stays so that late calls find one.
  sound_ = std::make_unique<PreviewSound>(nullptr);
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  made_.reset();
  recording_.reset();
  if (layer_) {
    GtkWidget* layer = layer_;
    layer_ = nullptr;
    area_ = nullptr;
    gtk_widget_destroy(layer);
  }
}

gboolean PreviewHost::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<PreviewHost*>(data);
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  render::rounded_rect(cr, 0, 0, w, h, self->radius_);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  const render::Picture& frame = self->shown_;
  if (!frame) return TRUE;
  // Aspect-fit: the whole frame, letterboxed.
  double s = std::min(w / frame.width(), h / frame.height());
  cairo_translate(cr, (w - frame.width() * s) / 2, (h - frame.height() * s) / 2);
  cairo_scale(cr, s, s);
  cairo_set_source_surface(cr, frame.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace pravik::preview

namespace {
std::shared_ptr<pravik::preview::PreviewHost> current_host;
}

extern "C" {

bool bw_preview_open(void* overlay, void (*callback)(const char* message)) {
  if (current_host) {
    current_host->tear_down();
    current_host.reset();
  }
  if (!overlay || !GTK_IS_OVERLAY(overlay)) return false;
  current_host =
      pravik::preview::PreviewHost::create(GTK_OVERLAY(overlay), [callback](const std::string& json) {
        if (callback) callback(json.c_str());
      });
  return true;
}

void bw_preview_set_plan(const char* plan) {
  if (current_host && plan) current_host->apply_plan(pravik::encode_utf8(pravik::decode_utf8(plan)));
}

void bw_preview_set_rect(double x, double y, double width, double height, double radius) {
  if (current_host) current_host->set_rect(x, y, width, height, radius);
}

void bw_preview_play() {
  if (current_host) current_host->play();
}

void bw_preview_pause() {
  if (current_host) current_host->pause();
}

void bw_preview_seek(double seconds) {
  if (current_host) current_host->seek(seconds);
}

void bw_preview_close() {
  if (!current_host) return;
  current_host->tear_down();
  current_host.reset();
}

bool bw_caption_font_exists(const char* family) {
  if (!family) return false;
  std::string name(family);
  // The system font family the editor page offers by this name.
  if (name == "SF Pro") return true;
  return pravik::render::caption_font_exists(name);
}
}
