// Strict reading of the JSON documents that servers send: one value with only white space after
// it, no member named twice in one object, and members of the declared JSON types. Each failure
// leaves the reader's sentence in the error, which callers put after their own words.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pravik::cloud::json_read {

struct Failure {
  std::string message;
};

// Parses the whole text; throws Failure for a syntax error, trailing text or a repeated member.
nlohmann::json parse(std::string_view text);

// The member of an object, or null when absent; throws when `j` is not an object.
const nlohmann::json* member(const nlohmann::json& j, const char* key);
const nlohmann::json& object(const nlohmann::json& j, const char* what);
std::string text(const nlohmann::json& j, const char* key);
double number(const nlohmann::json& j, const char* key);
int64_t integer(const nlohmann::json& j, const char* key);
bool boolean(const nlohmann::json& j, const char* key);
[[noreturn]] void missing(const char* key);

// Rounded toward minus infinity to a signed 64-bit integer, saturating; NaN gives 0.
int64_t floor_saturating(double v);

}  // namespace pravik::cloud::json_read
