// Field lists of the feedback page records, in the order the records are serialised.
#include "app/feedback/descriptions.h"

namespace pravik::feedback {

using commands::NamedType;
using commands::RecordField;
using commands::VariantDesc;
namespace t = commands::t;

void describe_feedback_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  auto enumeration = [](const char* name, std::vector<std::pair<std::string, std::string>> values) {
    return commands::enum_type(name, "", std::move(values));
  };
  types.define(enumeration("AttachmentKind", {{"image", ""}, {"video", ""}}));
  types.define(
      enumeration("FeedbackState", {{"waiting", " Kept on this computer until the server can be reached."},
                                    {"sending", " Taken; attachments still going up."},
                                    {"done", " Everything is there."},
                                    {"refused", " The server said no, for good."}}));
  types.define(enumeration("FeedbackFileState",
                           {{"waiting", ""},
                            {"sending", ""},
                            {"done", ""},
                            {"dropped", " Couldn't be sent (the file went, or the server said no)."}}));
  types.define(record("FeedbackFile", " A file to attach, as the page names it.",
                      {{"path", t::string(), false, ""}, {"kind", t::named("AttachmentKind"), false, ""}}));
  types.define(record("FeedbackFileProgress", "",
                      {{"name", t::string(), false, ""},
                       {"kind", t::named("AttachmentKind"), false, ""},
                       {"sentBytes", t::u64(), false, ""},
                       {"totalBytes", t::u64(), false, ""},
                       {"state", t::named("FeedbackFileState"), false, ""}}));
  types.define(record("FeedbackItem", "",
                      {{"localId", t::string(), false, ""},
                       {"reportId", t::nullable(t::string()), false, ""},
                       {"question", t::nullable(t::string()), false, ""},
                       {"state", t::named("FeedbackState"), false, ""},
                       {"files", t::list(t::named("FeedbackFileProgress")), false, ""}}));
  types.define(record("FeedbackProgress", " Every report still going, and those that finished this run.",
                      {{"items", t::list(t::named("FeedbackItem")), false, ""}}));
  types.define(record(
      "FeedbackSent", " What Send did.",
      {{"localId", t::string(), false, " This Mac's name for the report: its progress is found by it."},
       {"sent", t::boolean(), false, " The server has it. Otherwise it is kept, and goes when it can."},
       {"reportId", t::nullable(t::string()), false, " The server's name for it, once it has it."},
       {"question", t::nullable(t::string()), false, " The server's one question, when it asked one."}}));
}

}  // namespace pravik::feedback
