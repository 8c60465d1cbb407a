// The field list of DictationStats as the pages read it, in the order DictationStats::to_json
// writes it; kept apart so the page-bindings generator can describe it.
#include "app/stats/descriptions.h"

namespace pravik::stats {

void describe_stats_types(commands::TypeTable& types) {
  namespace t = commands::t;
  commands::NamedType stats;
  stats.key = {"DictationStats", commands::type_hash("DictationStats")};
  stats.doc = "The dictation totals of the stats database.";
  stats.kind = commands::NamedType::Kind::record;
  stats.fields = {{"total_words", t::u64(), false, ""},
                  {"total_dictations", t::u64(), false, ""},
                  {"words_this_week", t::u64(), false, "Words since Monday 00:00 local time."},
                  {"minutes_saved", t::u64(), false,
                   "Estimated minutes saved versus typing at 40 wpm, minus time spent speaking."}};
  types.define(std::move(stats));
}

}  // namespace pravik::stats
