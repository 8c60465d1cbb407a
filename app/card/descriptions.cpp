// The card's record as the page bindings describe it, on its own so that the bindings generator
// builds without the card's desktop.
#include "app/card/descriptions.h"

namespace pravik::card {

namespace t = commands::t;

void describe_card_types(commands::TypeTable& types) {
  auto opt = [](commands::TypeDesc d) { return t::nullable(std::move(d)); };
  types.define(commands::record_type(
      "CardInfo", " The finished recording shown on the card.",
      {{"path", t::string(), false, ""},
       {"seconds", t::f64(), false, ""},
       {"bytes", t::u64(), false, ""},
       {"saved_in", opt(t::string()), false, " Set once saved: the folder it went to."},
       {"events", opt(t::string()), false,
        " The cursor-and-clicks sidecar the recorder wrote, when there is one."},
       {"editable", t::boolean(), false, " Edit makes sense for a raw recording, not for an exported copy."},
       {"transcript", opt(t::string()), false, " The transcript next to the file, once it has been written."},
       {"guide", opt(t::string()), false,
        " The guide for agents (`X.agent/INDEX.md`), once it has been written."},
       {"kept_days", opt(t::u32()), false,
        " How many days it is kept unsaved, by the way it was made; `None` when\n it is saved or kept for "
        "good. "
        "Worked out as the card asks\n (`video_card`), so it follows the setting."}}));
}

}  // namespace pravik::card
