// The card's page commands, its record's description for the page bindings, and how start-up joins
// the card to the recording session and the desktop.
#pragma once

#include "app/commands/registry.h"
#include "app/recording/session.h"

namespace pravik::card {

void register_card_commands(commands::CommandRegistry& r);
// The session's end of a take and its closing of the card.
void extend_session_hooks(recording::SessionHooks& h);
// Puts the Linux desktop behind the card (start-up; tests set their own).
void install_card_desktop();

}  // namespace pravik::card
