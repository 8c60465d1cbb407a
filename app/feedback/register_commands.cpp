// The feedback command bodies: page values decoded into the service's own records.
#include "app/feedback/register_commands.h"

#include "app/feedback/descriptions.h"
#include "app/feedback/service.h"

namespace pravik::feedback {

using commands::Json;

namespace {

Result<std::vector<FeedbackFile>> files_from(const Json& files) {
  if (!files.is_array()) return make_error("invalid type: expected a list of files");
  std::vector<FeedbackFile> out;
  for (const auto& f : files) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("kind") ||
        !f["kind"].is_string())
      return make_error("invalid file: expected `path` and `kind`");
    auto kind = kind_from(f["kind"].get<std::string>());
    if (!kind)
      return make_error("unknown variant `" + f["kind"].get<std::string>() +
                        "`, expected `image` or `video`");
    out.push_back({f["path"].get<std::string>(), *kind});
  }
  return out;
}

constexpr const char* kUnavailable = "Feedback is not available in this run.";

}  // namespace

void register_feedback_commands(commands::CommandRegistry& r) {
  describe_feedback_types(r.types());
  r.bind("feedback_send", [](const std::string& text, const Json& files) -> Result<Json> {
    auto service = feedback_service();
    if (!service) return make_error(kUnavailable);
    auto list = files_from(files);
    if (!list) return list.error();
    auto outcome = service->feedback_send(text, *list);
    if (auto* word = std::get_if<std::string>(&outcome)) return make_error(*word);
    return to_page(std::get<FeedbackSent>(outcome));
  });
  r.bind("feedback_answer", [](const std::string& report_id, const std::string& answer) -> Status {
    auto service = feedback_service();
    if (!service) return make_error(kUnavailable);
    auto done = service->feedback_answer(report_id, answer);
    if (!done) return done.error();
    return {};
  });
  r.bind("feedback_progress", []() -> Json {
    auto service = feedback_service();
    if (!service) return Json{{"items", Json::array()}};
    return to_page(service->feedback_items());
  });
}

}  // namespace pravik::feedback
