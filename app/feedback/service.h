// The feedback feature of one process: the outbox (loaded once, changed only through with_outbox,
// written whole after every change), the progress list the page follows, the background sender that
// delivers reports, their attachments in parts and the user's answers, and the bodies of the page
// commands. Start-up makes one and installs it; tests make their own over a temporary folder, and a
// second one over the same folder is a restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/feedback/client.h"
#include "app/feedback/progress.h"
#include "app/feedback/records.h"
#include "app/feedback/report.h"
#include "base/tracked_threads.h"

namespace pravik::feedback {

// The error code of a report or an answer that could not be sent now and could not be kept either.
inline constexpr const char* kNotKept = "notKept";

struct FeedbackSent {
  std::string local_id;
  bool sent = false;
  std::optional<std::string> report_id;
  std::optional<std::string> question;
};

nlohmann::json to_page(const FeedbackItem& item);
nlohmann::json to_page(const std::vector<FeedbackItem>& items);  // a FeedbackProgress
nlohmann::json to_page(const FeedbackSent& sent);

FeedbackItem feedback_item_for(const Pending& pending, std::uint64_t live_bytes);
FeedbackState state_of(const Pending& pending);

// Records one failed try: waits of 2 s doubling to 300 s, a rate limit's wait clamped to 1 min..25 h.
void note_failed_try(Pending& pending, const SendFailure& failure, std::int64_t now_ms);
void note_failed_answer(Answer& answer, const SendFailure& failure, std::int64_t now_ms);

struct FeedbackEnv {
  std::optional<std::filesystem::path> data_dir;  // none: the outbox lives in memory only
  std::string server_base;                        // "https://host" with no trailing "/"
  ReportSources sources;
  std::function<std::optional<std::string>()> machine_id;
  std::function<void(const FeedbackProgress&)> emit_progress;  // to the main window
  std::function<std::int64_t()> now_ms;                        // wall clock
  std::chrono::milliseconds first_wait{5000};
};

// The folder in the data folder where each kept report has its own copies of its files.
inline constexpr const char* kKeptFilesFolder = "feedback-files";

class FeedbackService {
 public:
  explicit FeedbackService(FeedbackEnv env);
  ~FeedbackService();  // stops the sender, if it runs
  FeedbackService(const FeedbackService&) = delete;
  FeedbackService& operator=(const FeedbackService&) = delete;

  std::optional<std::filesystem::path> outbox_path() const;

  // The sender's bookkeeping: a change that could not be written stays in memory, and the next
  // change writes the whole outbox again.
  template <class F>
  auto with_outbox(F&& op) {
    std::lock_guard lock(outbox_mutex_);
    load_locked();
    const Outbox before = *outbox_;
    if constexpr (std::is_void_v<decltype(op(*outbox_))>) {
      op(*outbox_);
      if (!(*outbox_ == before)) (void)save_locked();
    } else {
      auto value = op(*outbox_);
      if (!(*outbox_ == before)) (void)save_locked();
      return value;
    }
  }

  // What the user is told is kept: the change is on disk, or it is undone in memory too and the
  // failure comes back, so no report or answer is said to be kept that a restart would lose.
  template <class F>
  Status keep_in_outbox(F&& op) {
    std::lock_guard lock(outbox_mutex_);
    load_locked();
    const Outbox before = *outbox_;
    op(*outbox_);
    // Without a data folder the outbox lives in memory only, by design.
    if (*outbox_ == before || !env_.data_dir) return {};
    Status saved = save_locked();
    if (!saved) *outbox_ = before;
    return saved;
  }

  std::vector<FeedbackItem> feedback_items();
  void emit_feedback_progress();

  // The page commands. Besides the codes the page knows, both answer kNotKept when what they
  // would keep to send later could not be written.
  std::variant<FeedbackSent, std::string> feedback_send(const std::string& text,
                                                        const std::vector<FeedbackFile>& files);
  Result<std::monostate> feedback_answer(const std::string& report_id, const std::string& answer);

  // One report request for a kept report, applied to the outbox.
  std::variant<Accepted, SendFailure> send_report(const std::string& local_id);
  std::optional<SendFailure> send_answer(const std::string& report_id, const std::string& answer);

  void start_sender();
  void wake_feedback_sender();
  void tidy_outbox();
  // One cycle of the sender without its waits: true when it did something. Tests drive it directly.
  bool run_one_action();

 private:
  void load_locked();
  Status save_locked();
  bool set_damaged_aside();
  void sender_loop();
  void send_upload_step(const std::string& local_id, std::size_t index, std::uint64_t part);
  void send_kept_answer(const Answer& answer);
  // Removes the kept copies of reports no longer in the outbox.
  void sweep_kept_copies();
  std::int64_t now() const { return env_.now_ms(); }
  std::string url(const std::string& path) const { return env_.server_base + path; }

  FeedbackEnv env_;
  std::mutex outbox_mutex_;
  std::optional<Outbox> outbox_;
  bool damaged_ = false;  // the file on disk could not be read and is still to be set aside
  std::mutex finished_mutex_;
  std::vector<FeedbackItem> finished_;
  std::mutex live_mutex_;
  std::map<std::string, std::uint64_t> live_bytes_;
  // The kept copies whose hash was checked in this run ("<report id>/<index>"), so that a large
  // recording is not read whole again for each part.
  std::set<std::string> checked_copies_;
  // Held while a report's copies are made and kept, and while copies of reports gone are swept.
  std::mutex copies_mutex_;
  std::atomic<std::uint64_t> sequence_{0};

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
  bool stopping_ = false;
  TrackedLoop sender_;
};

// The process's service, installed by start-up; the page commands answer "not available" without one.
void install_feedback(std::shared_ptr<FeedbackService> service);
std::shared_ptr<FeedbackService> feedback_service();

// A random id for this installation, kept in the data folder ("machine-id"), which the maker's
// server knows the machine by; the hardware's own id never leaves it.
std::optional<std::string> install_machine_id(const std::filesystem::path& data_dir);

}  // namespace pravik::feedback
