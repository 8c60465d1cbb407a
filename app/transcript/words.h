// The two files a recording's transcript is kept in: "words.json" in the recording's media folder
// (every word with its start and end in ms, layout 2: {"version":2,"words":[[start,end|null,text]]})
// and the transcript text file, one "[M:SS.T] sentence" line per sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/transcript/timed_word.h"

namespace pravik::transcript {

// "<recording>.media/words.json": the recording path's text with ".media" appended.
std::filesystem::path words_file_path(const std::filesystem::path& recording);

// Compact JSON, keys "version" then "words".
std::string words_file_text(const std::vector<TimedWord>& words);

// Layout 2 or the older layout 1; any fault gives no words.
std::vector<TimedWord> read_words_text(const std::string& text);

// "M:SS.T" of a moment in ms: minutes uncapped, seconds in two digits, the tenth.
std::string moment_text(std::uint64_t ms);
// "[M:SS.T] text\n".
std::string transcript_line(std::uint64_t ms, const std::string& text);

}  // namespace pravik::transcript
