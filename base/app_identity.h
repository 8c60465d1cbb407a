// The application's identifier: the name its data and log folders and its autostart entry are made
// from. Stored paths depend on it, so it never changes.
#pragma once

namespace pravik {

inline constexpr const char* kAppIdentifier = "com.pravik.desktop";

}  // namespace pravik
