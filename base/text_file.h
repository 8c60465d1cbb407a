// Small helpers for the text files the application reads whole (markers, kept copies, stores).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pravik {

// The largest file read_text_file reads: the stores it reads are a few kilobytes.
inline constexpr std::uint64_t kMaxTextFileBytes = 16u << 20;

// The whole file as bytes, or nothing when it cannot be opened or read, is no regular file (links
// followed) or is larger than kMaxTextFileBytes.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The text without ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trim_ascii_space(std::string_view text);

}  // namespace pravik
