// While this machine's model is still coming down: the download progress of each model as the
// model manager reports it, which model is coming and how far it is, and the borrowed-minutes
// marker whose presence at start-up makes the pill say, once the model is here, that dictation is
// done on this machine again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pravik::cloud {

enum class Meanwhile { nothing, minutes, waiting };
const char* meanwhile_name(Meanwhile m);

// (display name, percent) of the model coming down, or nothing.
std::optional<std::pair<std::string, uint8_t>> meanwhile_now();

// The model manager's events.
void on_download_progress(const std::string& payload);
void on_download_end(const std::string& payload);

// Start-up: the marker "borrowed-minutes" in the data folder sets the flag.
void check_borrowed_marker();
bool minutes_borrowed();
void clear_minutes_borrowed();
void reset_borrow_for_tests();

}  // namespace pravik::cloud
