// The maker's server's replies (balance, history page, tidy answer and refusal, the seconds-left
// header) and the cloud's kept files: each is read or refused without fault, and a kept state that
// reads writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cloud/balance.h"
#include "app/cloud/engine.h"
#include "app/cloud/minutes_history.h"
#include "app/cloud/tidy.h"

using namespace pravik::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)parse_balance(body);
  (void)parse_history_reply(body);
  (void)parse_tidy_answer(body);
  (void)tidy_refusal(503, body).display();
  (void)header_seconds_left(body);
  (void)parse_engine_file(body);
  if (auto kept = parse_kept(body)) {
    auto again = parse_kept(kept_json(*kept));
    if (!again || again->low_said != kept->low_said ||
        again->balance.has_value() != kept->balance.has_value() ||
        (kept->balance && again->balance->seconds_left != kept->balance->seconds_left))
      __builtin_trap();
  }
  return 0;
}
