// The problem kinds with their names and display texts, the refusal mappings, the route
// fingerprint, and the kept and published problem slots.
#include "app/cloud/problems.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/cloud/env.h"

namespace pravik::cloud {
namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A text member of a JSON object, when the body is one and the member is a text.
std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Kept {
  std::optional<ProblemKind> problem;
  uint64_t fingerprint = 0;
  int64_t expiry = 0;
};

std::mutex g_kept_mutex;
Kept g_kept;
std::mutex g_published_mutex;
std::optional<ProblemKind> g_published;
std::mutex g_clock_mutex;
std::optional<int64_t> g_test_now;

int64_t now_utc_seconds() {
  {
    std::lock_guard l(g_clock_mutex);
    if (g_test_now) return *g_test_now;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

}  // namespace

std::string_view problem_name(ProblemKindTag kind) {
  switch (kind) {
    case ProblemKindTag::wrongKey:
      return "wrongKey";
    case ProblemKindTag::notAllowed:
      return "notAllowed";
    case ProblemKindTag::noNova3:
      return "noNova3";
    case ProblemKindTag::outOfCredit:
      return "outOfCredit";
    case ProblemKindTag::busy:
      return "busy";
    case ProblemKindTag::tooManyKeyterms:
      return "tooManyKeyterms";
    case ProblemKindTag::badOption:
      return "badOption";
    case ProblemKindTag::noAnswer:
      return "noAnswer";
    case ProblemKindTag::unexpected:
      return "unexpected";
    case ProblemKindTag::noWords:
      return "noWords";
    case ProblemKindTag::outOfMinutes:
      return "outOfMinutes";
    case ProblemKindTag::notEnoughMinutes:
      return "notEnoughMinutes";
    case ProblemKindTag::tooLong:
      return "tooLong";
    case ProblemKindTag::cancelled:
      return "cancelled";
  }
  return "unexpected";
}

std::string_view ProblemKind::name() const {
  return problem_name(kind);
}

std::string ProblemKind::display() const {
  switch (kind) {
    case ProblemKindTag::noAnswer:
      return "Deepgram didn't answer: " + detail;
    case ProblemKindTag::unexpected:
      return "Deepgram answered oddly: " + detail;
    case ProblemKindTag::noWords:
      return "Deepgram heard no words";
    case ProblemKindTag::outOfMinutes:
    case ProblemKindTag::notEnoughMinutes:
    case ProblemKindTag::tooLong:
      return "Pravik minutes (Deepgram): " + std::string(name());
    case ProblemKindTag::cancelled:
      return "the dictation was cancelled";
    default:
      return "Deepgram: " + std::string(name());
  }
}

bool ProblemKind::is_key_or_account() const {
  return kind == ProblemKindTag::wrongKey || kind == ProblemKindTag::notAllowed ||
         kind == ProblemKindTag::noNova3 || kind == ProblemKindTag::outOfCredit;
}

bool operator==(const ProblemKind& a, const ProblemKind& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ProblemKindTag::noAnswer || a.kind == ProblemKindTag::unexpected) return a.detail == b.detail;
  return true;
}

std::string_view reason_name(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::deepgramDown:
      return "deepgramDown";
    case FallbackReason::keyProblem:
      return "keyProblem";
    case FallbackReason::noKey:
      return "noKey";
    case FallbackReason::outOfMinutes:
      return "outOfMinutes";
    case FallbackReason::deepgramNoWords:
      return "deepgramNoWords";
    case FallbackReason::notEnoughMinutes:
      return "notEnoughMinutes";
    case FallbackReason::tooLongForMinutes:
      return "tooLongForMinutes";
    case FallbackReason::languageNotInCloud:
      return "languageNotInCloud";
  }
  return "deepgramDown";
}

ProblemKind speech_refusal(long status, std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  std::string code = upper(text_member(j, "err_code").value_or(text_member(j, "category").value_or("")));
  std::string message = lower(text_member(j, "err_msg").value_or(text_member(j, "message").value_or("")));
  const std::string status_code = "HTTP " + std::to_string(status) + " " + code;
  using K = ProblemKindTag;
  if (status == 400) {
    if (message.find("keyterm") != std::string::npos) return ProblemKind::of(K::tooManyKeyterms);
    if (code == "INVALID_QUERY_PARAMETER" || message.find("language_hint") != std::string::npos)
      return ProblemKind::of(K::badOption);
    return ProblemKind::unexpected_answer(status_code);
  }
  if (status == 401) return ProblemKind::of(code == "INSUFFICIENT_PERMISSIONS" ? K::notAllowed : K::wrongKey);
  if (status == 402) return ProblemKind::of(K::outOfCredit);
  if (status == 403) return ProblemKind::of(code == "INSUFFICIENT_PERMISSIONS" ? K::notAllowed : K::noNova3);
  if (status == 429) return ProblemKind::of(K::busy);
  if (status >= 500 && status <= 599) return ProblemKind::no_answer("HTTP " + std::to_string(status));
  return ProblemKind::unexpected_answer(status_code);
}

ProblemKind minutes_refusal(long status, std::string_view body) {
  using K = ProblemKindTag;
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (auto code = text_member(j, "error")) {
    if (*code == "too_long") return ProblemKind::of(K::tooLong);
    if (*code == "out_of_minutes") return ProblemKind::of(K::outOfMinutes);
    if (*code == "not_enough_minutes") return ProblemKind::of(K::notEnoughMinutes);
    if (status == 402) return ProblemKind::of(K::outOfMinutes);
    if (status >= 500 && status <= 599) return ProblemKind::no_answer("Pravik minutes: " + *code);
    return ProblemKind::unexpected_answer("HTTP " + std::to_string(status) + " " + *code);
  }
  if (status == 400) return speech_refusal(400, body);
  if (status == 429) return ProblemKind::of(K::busy);
  if (status >= 500 && status <= 599) return ProblemKind::no_answer("HTTP " + std::to_string(status));
  return ProblemKind::unexpected_answer("HTTP " + std::to_string(status));
}

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b)
    last |= uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t engine_fingerprint(std::string_view key) {
  std::string bytes = "key";
  bytes += char(0xFF);
  bytes += key;
  bytes += char(0xFF);
  return siphash13(bytes);
}

void set_cloud_problem(const ProblemKind& problem, uint64_t fingerprint) {
  const int64_t now = now_utc_seconds();
  if (!problem.is_key_or_account()) return;
  const int64_t expiry = now + 900;
  log::info(kCloud, "{}: this computer does dictation from the key press until that changes (or for {} min)",
            problem.display(), (expiry - now_utc_seconds()) / 60);
  std::lock_guard l(g_kept_mutex);
  g_kept = Kept{problem, fingerprint, expiry};
}

void clear_cloud_problem() {
  std::lock_guard l(g_kept_mutex);
  g_kept.problem.reset();
}

std::optional<ProblemKind> kept_problem_for(uint64_t fingerprint) {
  Kept copy;
  {
    std::lock_guard l(g_kept_mutex);
    copy = g_kept;
  }
  if (!copy.problem || copy.fingerprint != fingerprint || now_utc_seconds() >= copy.expiry)
    return std::nullopt;
  return copy.problem;
}

void set_problem_clock_for_tests(std::optional<int64_t> now) {
  std::lock_guard l(g_clock_mutex);
  g_test_now = now;
}

void publish_cloud_problem(const std::optional<ProblemKind>& problem) {
  {
    std::lock_guard l(g_published_mutex);
    if (g_published.has_value() == problem.has_value() && (!problem || *g_published == *problem)) return;
    g_published = problem;
  }
  emit_cloud_changed();
}

void set_published_problem_quietly(const std::optional<ProblemKind>& problem) {
  std::lock_guard l(g_published_mutex);
  g_published = problem;
}

std::optional<ProblemKind> published_problem() {
  std::lock_guard l(g_published_mutex);
  return g_published;
}

KeyPressFallback key_press_fallback(const ProblemKind& kept) {
  switch (kept.kind) {
    case ProblemKindTag::notAllowed:
      return {FallbackReason::keyProblem, "deepgramNotAllowed"};
    case ProblemKindTag::noNova3:
      return {FallbackReason::keyProblem, "deepgramNoNova3"};
    case ProblemKindTag::outOfCredit:
      return {FallbackReason::keyProblem, "deepgramNoCredit"};
    default:
      return {FallbackReason::keyProblem, "deepgramRefused"};
  }
}

ReleaseFallback release_fallback(const ProblemKind& problem, bool mac_has_model) {
  std::optional<FallbackReason> reason;
  std::optional<PillNotice> notice;
  PillNotice final_notice;
  using K = ProblemKindTag;
  switch (problem.kind) {
    case K::wrongKey:
      reason = FallbackReason::keyProblem, notice = final_notice = "deepgramRefused";
      break;
    case K::notAllowed:
      reason = FallbackReason::keyProblem, notice = final_notice = "deepgramNotAllowed";
      break;
    case K::noNova3:
      reason = FallbackReason::keyProblem, notice = final_notice = "deepgramNoNova3";
      break;
    case K::outOfCredit:
      reason = FallbackReason::keyProblem, notice = final_notice = "deepgramNoCredit";
      break;
    case K::noWords:
      reason = FallbackReason::deepgramNoWords, final_notice = "noWordsSavedOnHome";
      break;
    case K::outOfMinutes:
      reason = FallbackReason::outOfMinutes, notice = final_notice = "minutesOut";
      break;
    case K::notEnoughMinutes:
      reason = FallbackReason::notEnoughMinutes, notice = final_notice = "minutesNotEnough";
      break;
    case K::tooLong:
      reason = FallbackReason::tooLongForMinutes, final_notice = "minutesTooLong";
      break;
    default:
      reason = FallbackReason::deepgramDown, final_notice = "savedOnHome";
      break;
  }
  if (mac_has_model) return {reason, notice, std::nullopt};
  return {std::nullopt, std::nullopt, final_notice};
}

}  // namespace pravik::cloud
