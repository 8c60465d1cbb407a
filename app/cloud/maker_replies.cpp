// The readers of what the maker's server sends (balance, history page, tidy answer and refusal,
// the seconds-left header) and of the cloud's kept files, apart from the requests that fetch them
// so that their fuzzer builds alone.
#include <cmath>

#include "app/cloud/balance.h"
#include "app/cloud/engine.h"
#include "app/cloud/env.h"
#include "app/cloud/json_read.h"
#include "app/cloud/minutes_history.h"
#include "app/cloud/tidy.h"

namespace pravik::cloud {

namespace jr = json_read;

std::string_view engine_name(SpeechEngine engine) {
  switch (engine) {
    case SpeechEngine::mac:
      return "mac";
    case SpeechEngine::deepgram:
      return "deepgram";
    case SpeechEngine::minutes:
      return "minutes";
  }
  return "mac";
}

std::optional<SpeechEngine> engine_from_name(std::string_view name) {
  if (name == "mac") return SpeechEngine::mac;
  if (name == "deepgram") return SpeechEngine::deepgram;
  if (name == "minutes") return SpeechEngine::minutes;
  return std::nullopt;
}

std::optional<SpeechEngine> parse_engine_file(std::string_view text) {
  try {
    const auto j = json_read::parse(text);
    const auto* e = json_read::member(j, "engine");
    if (!e || !e->is_string()) return std::nullopt;
    return engine_from_name(e->get<std::string>());
  } catch (const json_read::Failure&) {
    return std::nullopt;
  }
}

std::optional<Kept> parse_kept(std::string_view text) {
  try {
    const auto j = jr::parse(text);
    jr::object(j, "the file");
    Kept k;
    if (const auto* b = jr::member(j, "balance"); b && !b->is_null()) {
      jr::object(*b, "`balance`");
      const auto* s = jr::member(*b, "seconds_left");
      if (!s) jr::missing("seconds_left");
      k.balance = Balance{jr::integer(*s, "seconds_left")};
    }
    if (const auto* l = jr::member(j, "low_said")) k.low_said = jr::boolean(*l, "low_said");
    return k;
  } catch (const jr::Failure&) {
    return std::nullopt;
  }
}

std::string kept_json(const Kept& kept) {
  nlohmann::ordered_json j;
  if (kept.balance)
    j["balance"] = {{"seconds_left", kept.balance->seconds_left}};
  else
    j["balance"] = nullptr;
  j["low_said"] = kept.low_said;
  return j.dump();
}

std::variant<Balance, std::string> parse_balance(std::string_view body) {
  try {
    const auto j = jr::parse(body);
    const auto* s = jr::member(j, "seconds_left");
    if (!s) jr::missing("seconds_left");
    return Balance{jr::floor_saturating(jr::number(*s, "seconds_left"))};
  } catch (const jr::Failure& f) {
    return f.message;
  }
}

std::string TidyError::display() const {
  switch (kind) {
    case Kind::OutOfMinutes:
      return "OutOfMinutes";
    case Kind::Limit:
      return "Limit";
    case Kind::Down:
      return "Down(\"" + text + "\")";
    case Kind::Refused:
      return "Refused(\"" + text + "\")";
  }
  return "Down";
}

TidyError tidy_refusal(long status, const std::string& body) {
  using K = TidyError::Kind;
  std::optional<std::string> code;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) code = j["error"].get<std::string>();
  const bool server = status >= 500 && status <= 599;
  if (code) {
    if (*code == "out_of_minutes") return {K::OutOfMinutes, {}};
    if (*code == "slow_down") return {K::Limit, {}};
    if (*code == "tidy_unavailable") return {K::Down, *code};
    if (*code == "too_long" || *code == "bad_request") return {K::Refused, *code};
    if (status == 402) return {K::OutOfMinutes, {}};
    if (status == 429) return {K::Limit, {}};
    if (server) return {K::Down, *code};
    return {K::Refused, *code};
  }
  if (status == 402) return {K::OutOfMinutes, {}};
  if (status == 429) return {K::Limit, {}};
  if (server) return {K::Down, "HTTP " + std::to_string(status)};
  return {K::Refused, "HTTP " + std::to_string(status)};
}

std::optional<TidyAnswer> parse_tidy_answer(const std::string& body) {
  try {
    const auto j = jr::parse(body);
    TidyAnswer a;
    const auto* t = jr::member(j, "text");
    if (!t) jr::missing("text");
    a.text = jr::text(*t, "text");
    if (const auto* c = jr::member(j, "charged_seconds"))
      a.charged_seconds = jr::number(*c, "charged_seconds");
    if (const auto* s = jr::member(j, "seconds_left"); s && !s->is_null())
      a.seconds_left = jr::number(*s, "seconds_left");
    return a;
  } catch (const jr::Failure&) {
    return std::nullopt;
  }
}

std::optional<int64_t> header_seconds_left(const std::optional<std::string>& value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string v = *value;
  auto b = v.find_first_not_of(" \t");
  auto e = v.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  v = v.substr(b, e - b + 1);
  try {
    std::size_t used = 0;
    const double d = std::stod(v, &used);
    if (used != v.size()) return std::nullopt;
    return json_read::floor_saturating(d);
  } catch (...) {
    return std::nullopt;
  }
}

std::variant<nlohmann::ordered_json, std::string> parse_history_reply(std::string_view body) {
  try {
    const auto j = jr::parse(body);
    jr::object(j, "the reply");
    const auto* left = jr::member(j, "seconds_left");
    if (!left) jr::missing("seconds_left");
    nlohmann::ordered_json out;
    out["secondsLeft"] = jr::floor_saturating(jr::number(*left, "seconds_left"));
    nlohmann::ordered_json totals;
    int64_t used = 0, given = 0, taken = 0;
    if (const auto* t = jr::member(j, "totals")) {
      jr::object(*t, "`totals`");
      if (const auto* v = jr::member(*t, "used_seconds")) used = jr::integer(*v, "used_seconds");
      if (const auto* v = jr::member(*t, "given_back_seconds")) given = jr::integer(*v, "given_back_seconds");
      if (const auto* v = jr::member(*t, "taken_off_seconds")) taken = jr::integer(*v, "taken_off_seconds");
    }
    totals["used"] = used;
    totals["givenBack"] = given;
    totals["takenOff"] = taken;
    out["totals"] = totals;
    auto lines = nlohmann::ordered_json::array();
    if (const auto* e = jr::member(j, "entries")) {
      if (!e->is_array()) throw jr::Failure{"invalid type for `entries`: expected a list"};
      for (const auto& line : *e) {
        jr::object(line, "a line");
        auto need = [&](const char* key) -> const nlohmann::json& {
          const auto* v = jr::member(line, key);
          if (!v) jr::missing(key);
          return *v;
        };
        nlohmann::ordered_json l;
        l["id"] = jr::integer(need("id"), "id");
        l["kind"] = jr::text(need("kind"), "kind");
        l["seconds"] = jr::integer(need("seconds"), "seconds");
        l["at"] = jr::text(need("at"), "at");
        lines.push_back(std::move(l));
      }
    }
    out["lines"] = lines;
    out["next"] = nullptr;
    if (const auto* n = jr::member(j, "next"); n && !n->is_null()) out["next"] = jr::integer(*n, "next");
    return out;
  } catch (const jr::Failure& f) {
    return f.message;
  }
}

}  // namespace pravik::cloud
