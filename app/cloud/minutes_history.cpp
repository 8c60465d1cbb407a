// The minutes history request and the reading of its reply.
#include "app/cloud/minutes_history.h"

#include "app/cloud/balance.h"
#include "app/cloud/env.h"
#include "app/cloud/http_client.h"
#include "app/cloud/json_read.h"
#include "app/cloud/key.h"

namespace pravik::cloud {

namespace jr = json_read;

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

std::variant<nlohmann::ordered_json, std::string> minutes_history(std::optional<int64_t> before) {
  auto id = maker_identity();
  if (!id) return std::string("unexpected");
  std::string path = "/v1/history?limit=100";
  if (before) path += "&before=" + std::to_string(*before);
  if (auto p = http_client_problem()) return std::string(p->name());
  auto header = with_mac_headers(*id);
  if (auto* p = std::get_if<ProblemKind>(&header)) return std::string(p->name());
  HttpRequest req;
  req.url = minutes_address(path);
  req.timeout = std::chrono::seconds(10);
  req.headers = {std::get<std::string>(header)};
  HttpResponse r = http_send(req);
  if (!r.answered) {
    log::warn(kHistory, "Pravik minutes: no answer about the history: {}", transport_failure_text(r));
    return std::string("noAnswer");
  }
  if (r.status != 200) {
    log::warn(kHistory, "Pravik minutes: the history was refused, HTTP {}: {}", r.status,
              first_chars(r.body, 300));
    return std::string(minutes_refusal(r.status, r.body).name());
  }
  if (r.body_failed) return std::string("noAnswer");
  auto parsed = parse_history_reply(r.body);
  if (std::holds_alternative<std::string>(parsed)) return std::string("unexpected");
  return std::get<nlohmann::ordered_json>(parsed);
}

}  // namespace pravik::cloud
