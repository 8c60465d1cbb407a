// Field lists of the cloud's page records, in the order they are serialised.
#include "app/cloud/descriptions.h"

namespace pravik::cloud {

using commands::NamedType;
using commands::RecordField;
using commands::VariantDesc;
namespace t = commands::t;

void describe_cloud_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  const auto enumeration = commands::enum_type;
  types.define(enumeration("SpeechEngine", "Where speech becomes text.",
                           {{"mac", "The speech model on this computer."},
                            {"deepgram", "Deepgram, with the user's own key."},
                            {"minutes", "Pravik minutes: Deepgram on Pravik's key, through our server."}}));
  types.define(
      enumeration("Meanwhile", "What hears dictation while the model for this computer is still coming down.",
                  {{"nothing",
                    "Nothing is borrowed: the model is here, none is on its way, or\n dictation is not this "
                    "Mac's to begin with."},
                   {"minutes", "Pravik minutes, until the model is here."},
                   {"waiting", "A model is on its way but minutes cannot stand in: dictation waits."}}));
  types.define(record(
      "MinutesState", "What Settings shows about the minutes.",
      {{"minutesLeft", t::nullable(t::u32()), false, "Whole minutes left; null before the server has said."},
       {"problem", t::nullable(t::string()), false, "\"outOfMinutes\" while none are left."}}));
  types.define(record(
      "CloudState", "What Settings shows about where speech becomes text.",
      {{"engine", t::named("SpeechEngine"), false, "The current choice; never minutes."},
       {"available", t::boolean(), false, "Whether Deepgram can be offered here. Always true."},
       {"keyEnding", t::nullable(t::string()), false, "The last four characters of the saved key."},
       {"problem", t::nullable(t::string()), false,
        "A problem with the key or the account, until it is fixed."},
       {"fallbackModel", t::nullable(t::string()), false, "The speech model on this computer that steps in."},
       {"keyterms", t::list(t::string()), false, "The words on the Vocabulary page that go to Deepgram."},
       {"languageNotInCloud", t::boolean(), false, "The language in Settings is one Deepgram doesn't have."},
       {"minutes", t::named("MinutesState"), false, "The minutes balance as Settings shows it."},
       {"meanwhile", t::named("Meanwhile"), false, "What hears dictation while the model comes down."},
       {"meanwhileOnMac", t::named("Meanwhile"), false, "The same, were the Mac the choice."}}));
  types.define(record("HistoryTotals", "Everything ever, in seconds.",
                      {{"used", t::i64(), false, ""},
                       {"givenBack", t::i64(), false, ""},
                       {"takenOff", t::i64(), false, ""}}));
  types.define(record("HistoryLine", "One thing that happened to the minutes",
                      {{"id", t::i64(), false, ""},
                       {"kind", t::string(), false, ""},
                       {"seconds", t::i64(), false, ""},
                       {"at", t::string(), false, ""}}));
  types.define(record("MinutesHistory", "One page of the history",
                      {{"secondsLeft", t::i64(), false, ""},
                       {"totals", t::named("HistoryTotals"), false, ""},
                       {"lines", t::list(t::named("HistoryLine")), false, ""},
                       {"next", t::nullable(t::i64()), false, ""}}));
}

}  // namespace pravik::cloud
