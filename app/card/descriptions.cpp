// The card's record as the page bindings describe it, on its own so that the bindings generator
// builds without the card's desktop.
#include "app/card/descriptions.h"

#include "app/studio/card_info.h"

namespace pravik::card {

void describe_card_types(commands::TypeTable& types) {
  types.define(commands::describe_event_record<studio::CardInfo>());
}

}  // namespace pravik::card
