// The tidy turn and the cloud tidy: one POST to the maker's server within the caller's budget, a
// single quick retry with the same id, and the notices and balance the answer leaves.
#include "app/cloud/tidy.h"

#include <cmath>
#include <mutex>

#include "app/cloud/balance.h"
#include "app/cloud/dictation.h"
#include "app/cloud/env.h"
#include "app/cloud/http_client.h"
#include "app/cloud/json_read.h"
#include "app/cloud/key.h"

namespace pravik::cloud {
namespace {

namespace jr = json_read;
using clock = std::chrono::steady_clock;

std::mutex g_turn_mutex;
std::optional<TidyTurn> g_turn;
std::mutex g_memory_mutex;
std::optional<PillNotice> g_memory;

void post_tidy_notice(const PillNotice& n, bool quiet) {
  if (quiet) return;
  // Pending notice first, then the memory: the one nesting these locks allow.
  struct Offer {
    bool operator()(const PillNotice& notice) {
      std::lock_guard l(g_memory_mutex);
      if (g_memory == notice) return false;
      g_memory = notice;
      return true;
    }
  };
  (void)offer_pending_notice_if([&] { return Offer{}(n); }, n);
}

}  // namespace

uint64_t turn_seconds(uint64_t samples) {
  return (samples + 8000) / 16000;
}

void begin_tidy_turn(std::string id, uint64_t seconds, bool quiet) {
  std::lock_guard l(g_turn_mutex);
  g_turn = TidyTurn{std::move(id), seconds, quiet};
}

void clear_tidy_turn() {
  std::lock_guard l(g_turn_mutex);
  g_turn.reset();
}

std::optional<TidyTurn> take_tidy_turn() {
  std::lock_guard l(g_turn_mutex);
  auto t = std::move(g_turn);
  g_turn.reset();
  return t;
}

std::optional<std::string> cloud_tidy(const std::string& words, const std::string& language,
                                      std::chrono::milliseconds budget) {
  auto turn = take_tidy_turn();
  if (!turn) {
    log::info(kTidy, "Pravik tidy: no dictation under way (cancelled, or over); nothing is sent");
    return std::nullopt;
  }
  if (known_out_of_minutes()) {
    log::info(kTidy, "Pravik tidy: no minutes left; the words go in as said");
    refresh_balance_soon();
    post_tidy_notice("tidyNoMinutes", turn->quiet);
    return std::nullopt;
  }
  auto id = maker_identity();
  if (!id) {
    log::warn(kTidy, "Pravik tidy: this computer has no id; the words go in as said");
    return std::nullopt;
  }
  auto header = with_mac_headers(*id);
  if (std::holds_alternative<ProblemKind>(header)) return std::nullopt;
  if (http_client_problem()) return std::nullopt;

  nlohmann::ordered_json body;
  body["id"] = turn->id;
  body["text"] = words;
  body["seconds"] = turn->seconds;
  body["source"] = "mac";
  body["language"] = language;
  const std::string payload = body.dump();

  const auto start = clock::now();
  std::optional<TidyError> failure;
  HttpResponse r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto remaining =
        budget - std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    if (remaining <= std::chrono::milliseconds(0)) {
      failure = TidyError{TidyError::Kind::Down, "timed out"};
      break;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = minutes_address("/v1/tidy");
    req.timeout = remaining;
    req.headers = {"Content-Type: application/json", std::get<std::string>(header)};
    req.body = payload;
    r = http_send(req);
    const bool answered = r.answered && !r.body_failed;
    const bool quick = clock::now() - start < std::chrono::milliseconds(1500);
    if (attempt == 0 && quick &&
        ((!answered && !r.timed_out) || (answered && r.status >= 500 && r.status <= 599))) {
      log::warn(kTidy, "Pravik tidy: no good answer after {}; asking once more with the same id",
                duration_text(clock::now() - start));
      continue;
    }
    if (!answered) {
      const std::string detail = transport_failure_text(r);
      log::warn(kTidy, "Pravik tidy did not answer: {}", detail);
      failure = TidyError{TidyError::Kind::Down, detail};
    }
    break;
  }

  std::optional<std::string> text;
  std::optional<int64_t> seconds_left;
  int64_t charged = 0;
  if (!failure) {
    if (r.status == 200) {
      auto answer = parse_tidy_answer(r.body);
      if (!answer) {
        log::warn(kTidy, "Pravik tidy: an answer that can't be read");
        failure = TidyError{TidyError::Kind::Refused, "unreadable answer"};
      } else {
        const double c = std::isnan(answer->charged_seconds) ? 0 : std::max(answer->charged_seconds, 0.0);
        charged = static_cast<int64_t>(std::min(std::ceil(c), 9.2e18));
        log::info(kTidy, "Pravik tidy answered in {}: {} s of sound, {}, {} s charged",
                  duration_text(clock::now() - start), turn->seconds, "Mac", charged);
        seconds_left = answer->seconds_left
                           ? std::optional(json_read::floor_saturating(*answer->seconds_left))
                           : header_seconds_left(r.header("pravik-seconds-left"));
        text = answer->text;
      }
    } else {
      failure = tidy_refusal(r.status, r.body);
      log::warn(kTidy, "Pravik tidy refused, HTTP {}: {} ({} s of sound, {})", r.status, failure->display(),
                turn->seconds, "Mac");
    }
  }

  if (failure) {
    switch (failure->kind) {
      case TidyError::Kind::OutOfMinutes:
        refresh_balance_soon();
        post_tidy_notice("tidyNoMinutes", turn->quiet);
        break;
      case TidyError::Kind::Limit:
        post_tidy_notice("tidyLimit", turn->quiet);
        break;
      case TidyError::Kind::Down:
        post_tidy_notice("tidyDown", turn->quiet);
        break;
      case TidyError::Kind::Refused:
        break;
    }
    return std::nullopt;
  }
  {
    std::lock_guard l(g_memory_mutex);
    g_memory.reset();
  }
  if (charged > 0 && !seconds_left) refresh_balance_soon();
  if (seconds_left && keep_balance(seconds_left) && !turn->quiet) (void)offer_pending_notice("minutesLow");
  return text;
}

void reset_tidy_for_tests() {
  clear_tidy_turn();
  std::lock_guard l(g_memory_mutex);
  g_memory.reset();
}

}  // namespace pravik::cloud
