// One page of the metered minutes' history from the maker's server, newest first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace pravik::cloud {

// The page's record, or the reader's error.
std::variant<nlohmann::ordered_json, std::string> parse_history_reply(std::string_view body);
// The page command: the record, or the name of a problem.
std::variant<nlohmann::ordered_json, std::string> minutes_history(std::optional<int64_t> before);

}  // namespace pravik::cloud
