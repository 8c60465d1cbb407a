// The guarded language-model tidy: the user message it sends, the time it allows, and the check
// that accepts the model's answer only when every difference from the dictation is a small,
// explainable one (a filler or stutter dropped, a self-correction resolved, a misheard word put
// right). The post-processing of the dictation pipeline calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::paste {

// Lower-cased alphanumeric runs, apostrophes dropped: "Don't, um, DON’T!" gives dont, um, dont.
std::vector<std::string> split_words(std::string_view text);
// When the trimmed text opens with "<think>" and closes it later, the part after the first
// "</think>", trimmed; otherwise the text itself, untouched.
std::string strip_think_block(std::string_view text);
// The text without U+200B, U+200C, U+200D and U+FEFF, removed in one pass so that bytes around a
// removed one never join into another (a model's answer need not be valid UTF-8).
std::string strip_invisible_chars(std::string_view text);

// "<transcript>\n" + dictation + "\n</transcript>".
std::string cleanup_user_message(std::string_view dictation);
// 2000 + 5 ms per character of the dictation, counting at most 1600.
uint32_t on_device_time_limit_ms(std::string_view dictation);
inline constexpr std::size_t kMaxCheckedWords = 3000;
inline constexpr int kChatCleanupSeconds = 5;

// The accepted answer (tags removed, trimmed, one pair of quotes stripped), or nothing, in which
// case the warning "AI cleanup kept the dictation: the answer changed too much" has been logged.
std::optional<std::string> verify_cleanup_output(std::string_view dictation, std::string_view answer);

// The on-device model: runs the bridge on a worker thread and turns its record into a result.
Result<std::string> cleanup_with_apple_intelligence(const std::string& system_prompt, const std::string& text,
                                                    uint32_t word_cap, uint32_t timeout_ms, bool plain_text);

}  // namespace pravik::paste
