// How deeply a JSON text nests, measured without building it: nlohmann's SAX parser keeps its state
// on the heap, so a stored file nested a million levels deep is refused before a recursive copy or
// dump of the parsed value runs out of stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pravik {

// The nesting the bridge accepts in a page's call; stored files are held to the same.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when `text` is one well-formed JSON value nested at most `limit` levels (an object or array
// is one level, its members one more).
inline bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth) {
  struct Shape : nlohmann::json_sax<nlohmann::json> {
    std::size_t depth = 0, limit = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth <= limit; }
    bool start_array(std::size_t) override { return ++depth <= limit; }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } shape;
  shape.limit = limit;
  return nlohmann::json::sax_parse(text, &shape);
}

}  // namespace pravik
