// The tray's "copy last transcript": the newest finished dictation's text onto the clipboard.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace pravik::history {
class HistoryManager;
}

namespace pravik::tray {

// Copies the tidied text of the newest entry with a transcription, else its transcription, through
// `write_clipboard`; every outcome is logged. Without a history (null) nothing can be read.
void copy_last_transcript(const history::HistoryManager* history,
                          const std::function<Status(const std::string&)>& write_clipboard);

}  // namespace pravik::tray
