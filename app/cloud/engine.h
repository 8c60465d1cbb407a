// Where dictation becomes text on this machine: the speech model here, Deepgram with the user's key,
// or the maker's metered minutes (kept, but dictated here). The choice lives in
// "brindlewave-dictation.json" and a process-wide cache every reader goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::cloud {

enum class SpeechEngine { mac, deepgram, minutes };

std::string_view engine_name(SpeechEngine engine);
std::optional<SpeechEngine> engine_from_name(std::string_view name);
// The file's content, or none when it is unusable.
std::optional<SpeechEngine> parse_engine_file(std::string_view text);

// The choice as dictation uses it: a stored minutes reads as mac.
SpeechEngine stored_engine();
Status write_engine(SpeechEngine engine);
// "noMachine", "noKey", or a write error.
Status choose_engine(SpeechEngine engine);
// The same by the engine's name ("mac", "deepgram", "minutes").
Status choose_engine_named(std::string_view name);
void reset_engine_cache_for_tests();

}  // namespace pravik::cloud
