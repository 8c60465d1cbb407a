// The editor's live preview on GTK: a drawing area placed under the editor's transparent page in a
// GtkOverlay, at the rectangle the page reserves. The host reads each plan, opens the recording off
// the main thread (dropping the result of a load that a newer plan or a close made stale), has
// frames drawn by the renderer's compositor on its worker and shows them on the main thread, and
// reports "time", "ready" and "error" messages to the core through one callback.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/preview/preview_sound.h"
#include "render/compositor.h"
#include "render/preview.h"

namespace pravik::preview {

using MessageSink = std::function<void(const std::string& json)>;

class PreviewHost : public std::enable_shared_from_this<PreviewHost> {
 public:
  // Puts the preview's layer into the overlay's main child slot; the page goes above it as an
  // overlay child. The host stays hidden until its first recording is installed.
  static std::shared_ptr<PreviewHost> create(GtkOverlay* overlay, MessageSink sink);
  ~PreviewHost();

  void apply_plan(const std::string& text);
  void set_rect(double x, double y, double width, double height, double radius);
  void play();
  void pause();
  void seek(double seconds);
  void tear_down();

  // For tests: the frame shown now, the drawing area and the sound.
  GtkWidget* view() const { return area_; }
  double current_time() const;
  const PreviewSound* sound() const { return sound_.get(); }

 private:
  PreviewHost() = default;
  void install(render::ComposedRecording made);
  void load_recording(render::RenderPlan plan, std::int64_t generation);
  void request_frame(double t, bool completes_seek);
  void frame_arrived(render::Picture frame, bool completes_seek);
  void send_time();
  void mix_sound();
  void send(const std::string& json);
  bool tick();
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);

  MessageSink sink_;
  GtkWidget* layer_ = nullptr;  // a GtkFixed holding the drawing area
  GtkWidget* area_ = nullptr;
  double radius_ = 0;

  std::optional<render::ComposedRecording> made_;
  std::optional<render::OpenRecording> recording_;
  std::string input_;
  std::int64_t loading_ = 0;
  bool seeking_ = false;
  std::optional<double> pendingSeek_;

  // The sound and the playback clock; built with the host, its output opened on the first play.
  std::unique_ptr<PreviewSound> sound_;
  std::int64_t mixing_ = 0;   // the mix generation: only the newest mix is played
  double lastTimeSent_ = -1;  // output seconds of the last periodic "time"
  bool frameInFlight_ = false;
  guint timer_ = 0;
  render::Picture shown_;
  std::unique_ptr<render::FrameCompositor> compositor_;
};

}  // namespace pravik::preview

// The entry points the editor calls on the main thread (bw_caption_font_exists from any thread).
extern "C" {
bool bw_preview_open(void* overlay, void (*callback)(const char* message));
void bw_preview_set_plan(const char* plan);
void bw_preview_set_rect(double x, double y, double width, double height, double radius);
void bw_preview_play();
void bw_preview_pause();
void bw_preview_seek(double seconds);
void bw_preview_close();
bool bw_caption_font_exists(const char* family);
}
