// The program's copy of the metered minutes' balance: kept in memory and in
// "brindlewave-minutes.json", refreshed from the maker's server, folded in from the seconds left that
// come back with a metered request, and what Settings shows of it. The server is the authority:
// nothing here ever shows more than it said.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "app/cloud/problems.h"

namespace pravik::cloud {

struct Balance {
  int64_t seconds_left = 0;
};

struct Kept {
  std::optional<Balance> balance;
  bool low_said = false;
};

std::optional<Kept> parse_kept(std::string_view text);
std::string kept_json(const Kept& kept);
// {"seconds_left": number} of the balance endpoint.
std::variant<Balance, std::string> parse_balance(std::string_view body);

bool keep_balance(std::optional<int64_t> seconds_left);
bool known_out_of_minutes();
void refresh_balance_soon();
std::variant<Balance, ProblemKind> refresh_balance();
std::variant<Balance, ProblemKind> fetch_balance(const std::string& identity);

struct MinutesState {
  std::optional<uint32_t> minutes_left;
  std::optional<std::string> problem;
};
MinutesState minutes_state();
nlohmann::ordered_json minutes_state_json(const MinutesState& m);

void reset_balance_for_tests();

// The maker's server with its identity header; headers fail as "this Mac's id isn't a header".
std::string minutes_address(const std::string& path);
std::variant<std::string, ProblemKind> with_mac_headers(const std::string& identity);

}  // namespace pravik::cloud
