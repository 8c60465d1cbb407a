// A small defensive reader of the key-value metadata at the head of a GGUF file (versions 2 and 3).
// It never reads tensor data and never fails loudly: a file it cannot read gives an empty result.
// The model scans use it to describe GGUF files they find without loading them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::models {

struct GgufMetadata {
  std::optional<std::string> name;                    // general.name
  std::optional<std::string> architecture;            // general.architecture
  std::optional<std::string> variant;                 // stt.variant
  std::optional<std::vector<std::string>> languages;  // general.languages
  std::optional<bool> streaming;                      // stt.capability.streaming
  std::optional<bool> translate;                      // stt.capability.translate
  std::optional<bool> lang_detect;                    // stt.capability.lang_detect
  // True when the architecture is absent or not one the speech library implements; absent
  // (like every other field) when the file could not be read as GGUF.
  std::optional<bool> unknown_architecture;
};

GgufMetadata gguf_read_metadata(const std::filesystem::path& path);

// Parses a buffer holding the head of a file; exposed for tests. `needed` receives the number of
// bytes the parse needs when the buffer is too short (0 otherwise).
enum class ParseEnd { ok, need_more, invalid };
ParseEnd parse_head(std::string_view buffer, GgufMetadata& out, std::size_t& needed,
                    std::string* why = nullptr);

bool is_known_architecture(std::string_view arch);

// The text with its first character upper-cased by the full Unicode mapping (one character may
// become several, as the German sharp s does), the rest unchanged; nothing for an empty text.
std::optional<std::string> capitalize_word(std::string_view word);

}  // namespace pravik::models
