// Field lists of the history's page records, in the order the records are serialised.
#include "app/history/descriptions.h"

namespace pravik::history {

using commands::NamedType;
using commands::RecordField;
namespace t = commands::t;

void describe_history_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  types.define(record(
      "HistoryEntry", "One dictation of the history, with the name of its WAV file in the recordings folder.",
      {{"id", t::i64(), false, ""},
       {"file_name", t::string(), false, "Bare name of the dictation's WAV file."},
       {"timestamp", t::i64(), false, "When it was saved, in seconds since the Unix epoch."},
       {"saved", t::boolean(), false, "Kept by the user: the retention rule never removes it."},
       {"title", t::string(), false, ""},
       {"transcription_text", t::string(), false, "The transcript as the speech engine gave it."},
       {"post_processed_text", t::nullable(t::string()), false, "The text after the language-model tidy."},
       {"post_process_prompt", t::nullable(t::string()), false, "The prompt the tidy used."},
       {"post_process_requested", t::boolean(), false,
        "The dictation was started with the tidy asked for."}}));
  types.reference("HistoryEntry");
  types.define(record("PaginatedHistory", "One page of the history, newest first.",
                      {{"entries", t::list(t::named("HistoryEntry")), false, ""},
                       {"has_more", t::boolean(), false, "Older entries exist beyond this page."}}));
}

}  // namespace pravik::history
