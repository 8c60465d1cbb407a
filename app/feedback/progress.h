// How the reports being sent are coming on, as the main window is told it ("feedback-progress" and
// the feedback_progress answer): the records with the member listings that write them and describe
// them for the page bindings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/event_records.h"
#include "app/feedback/records.h"

namespace pravik::feedback {

enum class FeedbackState { waiting, sending, done, refused };
enum class FeedbackFileState { waiting, sending, done, dropped };

struct FeedbackFileProgress {
  static constexpr const char* kName = "FeedbackFileProgress";
  static constexpr const char* kDoc = "";
  std::string name;
  AttachmentKind kind = AttachmentKind::image;
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  FeedbackFileState state = FeedbackFileState::waiting;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("name", r.name);
    io.req("kind", r.kind);
    io.req("sentBytes", r.sent_bytes);
    io.req("totalBytes", r.total_bytes);
    io.req("state", r.state);
  }
};

struct FeedbackItem {
  static constexpr const char* kName = "FeedbackItem";
  static constexpr const char* kDoc = "";
  std::string local_id;
  std::optional<std::string> report_id;
  std::optional<std::string> question;
  FeedbackState state = FeedbackState::waiting;
  std::vector<FeedbackFileProgress> files;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("localId", r.local_id);
    io.req("reportId", r.report_id);
    io.req("question", r.question);
    io.req("state", r.state);
    io.req("files", r.files);
  }
};

struct FeedbackProgress {
  static constexpr const char* kName = "FeedbackProgress";
  static constexpr const char* kDoc = " Every report still going, and those that finished this run.";
  std::vector<FeedbackItem> items;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("items", r.items);
  }
};

}  // namespace pravik::feedback

namespace pravik::commands {

template <>
struct EventWords<feedback::AttachmentKind> {
  static constexpr const char* kName = "AttachmentKind";
  static constexpr std::array<const char*, 2> kWords = {"image", "video"};
};

template <>
struct EventWords<feedback::FeedbackState> {
  static constexpr const char* kName = "FeedbackState";
  static constexpr std::array<const char*, 4> kWords = {"waiting", "sending", "done", "refused"};
  static constexpr std::array<const char*, 4> kDocs = {
      " Kept on this computer until the server can be reached.", " Taken; attachments still going up.",
      " Everything is there.", " The server said no, for good."};
};

template <>
struct EventWords<feedback::FeedbackFileState> {
  static constexpr const char* kName = "FeedbackFileState";
  static constexpr std::array<const char*, 4> kWords = {"waiting", "sending", "done", "dropped"};
  static constexpr std::array<const char*, 4> kDocs = {
      "", "", "", " Couldn't be sent (the file went, or the server said no)."};
};

}  // namespace pravik::commands
