// The serial frame compositor; see compositor.h.
#include "render/compositor.h"

#include <pthread.h>

#include "base/tracked_threads.h"
#include "render/frame.h"

namespace pravik::render {

FrameCompositor::FrameCompositor() {
  // Without a thread of its own (a task limit) each frame is composed on the caller's thread.
  if (auto t = try_start_thread("the frame compositor", [this] {
        pthread_setname_np(pthread_self(), "compositor");
        run();
      }))
    worker_ = std::move(*t);
}

FrameCompositor::~FrameCompositor() {
  {
    std::lock_guard guard(queue_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FrameCompositor::start(FrameRequest request, FrameDone done) {
  if (!worker_.joinable()) {
    compose(request, done);
    return;
  }
  {
    std::lock_guard guard(queue_lock_);
    jobs_.push_back(
        {[this, request = std::move(request), done = std::move(done)] { compose(request, done); }});
  }
  wake_.notify_one();
}

void FrameCompositor::cancel_all_pending() {
  {
    std::lock_guard guard(flag_lock_);
    cancelling_ = true;
  }
  std::lock_guard guard(queue_lock_);
  jobs_.push_back({[this] {
    std::lock_guard flag(flag_lock_);
    cancelling_ = false;
  }});
  wake_.notify_one();
}

void FrameCompositor::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(queue_lock_);
      wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.work();
  }
}

void FrameCompositor::compose(const FrameRequest& request, const FrameDone& done) {
  {
    std::lock_guard flag(flag_lock_);
    if (cancelling_) {
      done(FrameEnd::cancelled, {}, "");
      return;
    }
  }
  std::shared_ptr<Scene> scene = request.box ? request.box->get() : nullptr;
  if (!scene || request.width < 2 || request.height < 2) {
    done(FrameEnd::failed, {}, kFrameNotDrawn);
    return;
  }
  double rec = recording_time(scene->timeline, request.time);
  // The decoder only reads forwards: going back, or to another file, opens the file again.
  if (!reader_ || reader_path_ != request.picture_path || rec < reader_time_) {
    auto opened = VideoReader::open(request.picture_path);
    reader_ = opened.ok() ? std::move(*opened) : nullptr;
    reader_path_ = request.picture_path;
  }
  Picture source = reader_ ? reader_->frame_at(rec) : Picture();
  reader_time_ = rec;
  if (!source) source = last_source_;
  if (!source) {
    done(FrameEnd::failed, {}, kFrameNotDrawn);
    return;
  }
  last_source_ = source;
  // Without a face film the face cache is left as it is.
  Picture face;
  if (!request.face_path.empty()) {
    if (!face_ || face_path_ != request.face_path) {
      face_ = std::make_unique<FaceFilm>(request.face_path);
      face_path_ = request.face_path;
    }
    face = face_->at(rec);
  }
  Picture frame = render_frame(source, face, request.time, request.width, request.height, *scene);
  if (!frame) {
    done(FrameEnd::failed, {}, kFrameNotDrawn);
    return;
  }
  done(FrameEnd::drawn, frame, "");
}

}  // namespace pravik::render
