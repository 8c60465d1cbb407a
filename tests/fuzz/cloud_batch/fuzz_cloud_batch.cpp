// The speech service's one-request reply and its refusals: every body must be read or refused
// without fault, and what is read must keep its shape (no end before its start).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cloud/problems.h"
#include "app/cloud/replies.h"

using namespace pravik::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto r = parse_batch_reply(body);
  if (auto* t = std::get_if<CloudTranscript>(&r)) {
    for (const auto& w : t->words)
      if (w.end_ms && *w.end_ms <= w.start_ms) __builtin_trap();
  } else if (std::get<ProblemKind>(r).name() != "unexpected") {
    __builtin_trap();
  }
  for (long status : {400L, 401L, 403L, 404L, 429L, 503L}) {
    (void)speech_refusal(status, body).display();
    (void)minutes_refusal(status, body).display();
  }
  return 0;
}
