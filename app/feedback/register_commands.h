// Binds the feedback page commands (feedback_send, feedback_answer, feedback_progress) to the
// installed FeedbackService.
#pragma once

#include "app/commands/registry.h"

namespace pravik::feedback {

void register_feedback_commands(commands::CommandRegistry& registry);

}  // namespace pravik::feedback
