// The named problems of every cloud request (what pages receive and logs show), the reasons this
// machine does a dictation the cloud was chosen for, the two mappings from a refused answer to a
// problem, and the kept and published problems that spare later dictations a known refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pravik::cloud {

enum class ProblemKindTag {
  wrongKey,
  notAllowed,
  noNova3,
  outOfCredit,
  busy,
  tooManyKeyterms,
  badOption,
  noAnswer,
  unexpected,
  noWords,
  outOfMinutes,
  notEnoughMinutes,
  tooLong,
  cancelled,
};

// A problem with its detail text (only noAnswer and unexpected carry one).
struct ProblemKind {
  ProblemKindTag kind = ProblemKindTag::unexpected;
  std::string detail;

  static ProblemKind of(ProblemKindTag k) { return {k, {}}; }
  static ProblemKind no_answer(std::string d) { return {ProblemKindTag::noAnswer, std::move(d)}; }
  static ProblemKind unexpected_answer(std::string d) { return {ProblemKindTag::unexpected, std::move(d)}; }

  std::string_view name() const;
  std::string display() const;  // the log's text
  bool is_key_or_account() const;
  friend bool operator==(const ProblemKind& a, const ProblemKind& b);
};

std::string_view problem_name(ProblemKindTag kind);

// Why this machine does a dictation although the cloud was chosen; the name goes to the pill.
enum class FallbackReason {
  deepgramDown,
  keyProblem,
  noKey,
  outOfMinutes,
  deepgramNoWords,
  notEnoughMinutes,
  tooLongForMinutes,
  languageNotInCloud,
};
std::string_view reason_name(FallbackReason reason);

// The pill's after-dictation notices are passed by name ("deepgramRefused"); the pipeline knows them.
using PillNotice = std::string;

// Deepgram's refusal of a request (status and error body) as a problem.
ProblemKind speech_refusal(long status, std::string_view body);
// The maker's server's refusal.
ProblemKind minutes_refusal(long status, std::string_view body);

// SipHash-1-3 with zero keys over "key" 0xFF key 0xFF: equal for one key, different for another.
uint64_t engine_fingerprint(std::string_view key);
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// The kept problem: only key and account kinds, for 900 s, for one route.
void set_cloud_problem(const ProblemKind& problem, uint64_t fingerprint);
void clear_cloud_problem();
std::optional<ProblemKind> kept_problem_for(uint64_t fingerprint);
// The clock the kept problem reads (UTC seconds); tests move it.
void set_problem_clock_for_tests(std::optional<int64_t> now);

// The published problem Settings shows; emits "cloud-changed" when it changes.
void publish_cloud_problem(const std::optional<ProblemKind>& problem);
// Replaces the published problem without an event (the key commands send their own).
void set_published_problem_quietly(const std::optional<ProblemKind>& problem);
std::optional<ProblemKind> published_problem();

struct KeyPressFallback {
  FallbackReason reason;
  PillNotice notice;
};
KeyPressFallback key_press_fallback(const ProblemKind& kept);

struct ReleaseFallback {
  std::optional<FallbackReason> reason;
  std::optional<PillNotice> notice;
  std::optional<PillNotice> final_notice;
};
ReleaseFallback release_fallback(const ProblemKind& problem, bool mac_has_model);

}  // namespace pravik::cloud
