// The strict JSON reader of server replies.
#include "app/cloud/json_read.h"

#include <set>
#include <vector>

namespace pravik::cloud::json_read {

nlohmann::json parse(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    (void)depth;
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second && repeated.empty()) repeated = k;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw Failure{e.what()};
  }
  if (!repeated.empty()) throw Failure{"duplicate field `" + repeated + "`"};
  return j;
}

const nlohmann::json& object(const nlohmann::json& j, const char* what) {
  if (!j.is_object()) throw Failure{std::string("invalid type: expected ") + what + " to be an object"};
  return j;
}

const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  object(j, "the value");
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}

void missing(const char* key) {
  throw Failure{std::string("missing field `") + key + "`"};
}

[[noreturn]] static void wrong(const char* key, const char* expected) {
  throw Failure{std::string("invalid type for `") + key + "`: expected " + expected};
}

std::string text(const nlohmann::json& j, const char* key) {
  if (!j.is_string()) wrong(key, "a string");
  return j.get<std::string>();
}

double number(const nlohmann::json& j, const char* key) {
  if (!j.is_number()) wrong(key, "a number");
  return j.get<double>();
}

int64_t integer(const nlohmann::json& j, const char* key) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      wrong(key, "a signed 64-bit integer");
    return j.get<int64_t>();
  }
  wrong(key, "an integer");
}

bool boolean(const nlohmann::json& j, const char* key) {
  if (!j.is_boolean()) wrong(key, "a boolean");
  return j.get<bool>();
}

int64_t floor_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace pravik::cloud::json_read
