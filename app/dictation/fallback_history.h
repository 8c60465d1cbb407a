// The history row of a dictation while the history subsystem is not part of the program: a
// "transcription_history" table in "history.db" in the application data folder, one row per saved
// WAV file. The history manager replaces it when it arrives; the columns are the ones it keeps.
#pragma once

#include <filesystem>

#include "app/dictation/services.h"
#include "base/result.h"

namespace pravik::dictation {

Status save_fallback_history_entry(const std::filesystem::path& db_path, const HistoryRow& row,
                                   int64_t unix_seconds);

}  // namespace pravik::dictation
