// The cancel binding ("cancel", Escape by default) is registered with the keyboard backend only
// while a recording runs, so its keys belong to the other applications the rest of the time. Both
// operations return at once; the work runs on one serial task thread (never on the caller's, which
// may be the key-manager thread itself). Each register draws the next generation and each
// unregister advances it, on both backends, so whatever order the tasks run in, the last request
// wins and the cancel key is never left grabbed after a dictation.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "app/settings/app_settings.h"

namespace pravik::shortcuts {

void register_cancel_shortcut();
void unregister_cancel_shortcut();
std::optional<settings::ShortcutBinding> cancel_binding();

std::uint64_t cancel_shortcut_generation();
// For tests: waits until every queued cancel task has run.
void wait_for_cancel_tasks();

}  // namespace pravik::shortcuts
