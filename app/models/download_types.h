// Types shared by the download code and the model manager: the page-event sink, the time limits,
// the progress payload and the outcome of one transfer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"

namespace pravik::models {

// Delivers an event of the page table to the pages. `window` names one window, or is empty for
// every window. The sink must not throw; a failure to deliver is the sink's to swallow.
using EventSink = commands::EventHook;

struct DownloadTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds response{60000};   // wait for response headers
  std::chrono::milliseconds stall{60000};      // gap between body chunks
  std::chrono::milliseconds hub_stall{60000};  // no progress callback during a hub attempt
  std::chrono::milliseconds hub_watchdog{5000};
  std::chrono::milliseconds backoff_unit{1000};  // the hub back-off waits 2, 4 and 8 of these
  std::chrono::milliseconds progress_interval{100};
};

// Parallel transfer streams per hub attempt; the number of attempts is its length.
inline constexpr std::array<std::size_t, 4> kHfStreamsPerAttempt = {4, 1, 1, 1};

// The pages' "model-download-progress" payload; its member listing is the page event table's.
using DownloadProgress = commands::DownloadProgress;

inline DownloadProgress make_progress(std::string model_id, std::uint64_t downloaded, std::uint64_t total) {
  return DownloadProgress{std::move(model_id), downloaded, total,
                          total == 0 ? 0.0 : double(downloaded) / double(total) * 100.0};
}

inline nlohmann::ordered_json to_json(const DownloadProgress& p) {
  return commands::event_payload<DownloadProgress, nlohmann::ordered_json>(p);
}

enum class DownloadOutcome { Completed, Cancelled };

}  // namespace pravik::models
