// Front-application tracking: flows that open windows while the user works elsewhere remember which
// application was in front, hide the main window when a window opens over another application, and
// give the front back to the remembered application before their closing work runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/front_app/front_app.h"

namespace pravik::startup {

// The source of front-application answers: X11 by default (opened on first use), a stand-in in tests.
void set_front_app_source(std::shared_ptr<platform::front_app::FrontApp> source);

// The front application's process id; none when it is this process, unknown or below 1.
std::optional<int32_t> front_app_pid();

// Whether one of this application's windows is active; false when the main thread does not answer
// within 5 seconds. Never call from the main thread.
bool app_is_active();
// Activates the process's window, only while this application is active; false otherwise.
bool give_front_back(int32_t pid);

// Main thread, right after a window was built over another application.
void hide_main_over_other_app(const std::string& new_label);

// Starts the thread that gives the front back (when a pid was remembered), waits up to 500 ms for it
// to take effect, then posts `follow_up` to the main thread.
void give_front_back_then(std::optional<int32_t> pid, std::function<void()> follow_up);

}  // namespace pravik::startup
