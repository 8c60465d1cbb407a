// The feedback page records described for the bindings; the progress from its member listings.
#include "app/feedback/descriptions.h"

#include "app/feedback/progress.h"

namespace pravik::feedback {

namespace t = commands::t;

void describe_feedback_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  types.define(commands::describe_event_words<AttachmentKind>());
  types.define(commands::describe_event_words<FeedbackState>());
  types.define(commands::describe_event_words<FeedbackFileState>());
  types.define(record("FeedbackFile", " A file to attach, as the page names it.",
                      {{"path", t::string(), false, ""}, {"kind", t::named("AttachmentKind"), false, ""}}));
  types.define(commands::describe_event_record<FeedbackFileProgress>());
  types.define(commands::describe_event_record<FeedbackItem>());
  types.define(commands::describe_event_record<FeedbackProgress>());
  types.define(record(
      "FeedbackSent", " What Send did.",
      {{"localId", t::string(), false, " This Mac's name for the report: its progress is found by it."},
       {"sent", t::boolean(), false, " The server has it. Otherwise it is kept, and goes when it can."},
       {"reportId", t::nullable(t::string()), false, " The server's name for it, once it has it."},
       {"question", t::nullable(t::string()), false, " The server's one question, when it asked one."}}));
}

}  // namespace pravik::feedback
