// The preview's frame compositor: one serial worker thread ("screen-recorder.compositor") that
// answers frame requests one at a time, in order, by decoding the picture at the request's time and
// drawing it with the Scene currently in the composition's SceneBox. A cancel drops the requests
// already waiting; the host swaps Scenes in the box without stopping the worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "render/media.h"
#include "render/picture.h"
#include "render/scene.h"

namespace pravik::render {

class SceneBox {
 public:
  explicit SceneBox(std::shared_ptr<Scene> scene) : scene_(std::move(scene)) {}
  std::shared_ptr<Scene> get() const {
    std::lock_guard guard(lock_);
    return scene_;
  }
  void set(std::shared_ptr<Scene> scene) {
    std::lock_guard guard(lock_);
    scene_ = std::move(scene);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Scene> scene_;
};

struct FrameRequest {
  std::string picture_path;  // the file whose picture track is shown
  double time = 0;           // output seconds
  int width = 0, height = 0;
  std::shared_ptr<SceneBox> box;
  std::string face_path;  // the face camera's film, or empty
};

enum class FrameEnd { drawn, cancelled, failed };

// Called on the worker thread when a request ends; the picture is set when it was drawn.
using FrameDone = std::function<void(FrameEnd, Picture, const std::string& error)>;

class FrameCompositor {
 public:
  FrameCompositor();
  ~FrameCompositor();
  FrameCompositor(const FrameCompositor&) = delete;
  FrameCompositor& operator=(const FrameCompositor&) = delete;

  void start(FrameRequest request, FrameDone done);
  // Requests waiting now end as cancelled; requests started after this call are drawn.
  void cancel_all_pending();

 private:
  void run();
  void compose(const FrameRequest& request, const FrameDone& done);

  struct Job {
    std::function<void()> work;
  };
  std::mutex queue_lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;

  std::mutex flag_lock_;
  bool cancelling_ = false;

  // Touched only on the worker.
  std::unique_ptr<VideoReader> reader_;
  std::string reader_path_;
  double reader_time_ = -1;
  Picture last_source_;
  std::unique_ptr<FaceFilm> face_;
  std::string face_path_;

  std::thread worker_;
};

}  // namespace pravik::render
