// Starts the process's usage store and its thread from the app data folder and the settings.
#pragma once

namespace pravik::usage {

inline constexpr const char* kDefaultAnalyticsEndpoint = "https://us.i.posthog.com";

void start_usage();

}  // namespace pravik::usage
