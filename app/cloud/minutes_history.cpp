// The minutes history request and the reading of its reply.
#include "app/cloud/minutes_history.h"

#include "app/cloud/balance.h"
#include "app/cloud/env.h"
#include "app/cloud/http_client.h"
#include "app/cloud/json_read.h"
#include "app/cloud/key.h"

namespace pravik::cloud {

namespace jr = json_read;

std::variant<nlohmann::ordered_json, std::string> minutes_history(std::optional<int64_t> before) {
  // No identity yet means no minute was ever used here: the history is empty, and asking for it
  // neither makes an identity nor reaches the server.
  auto id = existing_maker_identity();
  if (!id) {
    nlohmann::ordered_json empty;
    const MinutesState m = minutes_state();
    empty["secondsLeft"] = m.minutes_left ? int64_t(*m.minutes_left) * 60 : 0;
    empty["totals"] = {{"used", 0}, {"givenBack", 0}, {"takenOff", 0}};
    empty["lines"] = nlohmann::ordered_json::array();
    empty["next"] = nullptr;
    return empty;
  }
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
