// The feedback outbox file and the maker's server's replies, and the usage waiting file: every
// reader must refuse or accept without fault, and what it accepts must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/feedback/client.h"
#include "app/feedback/records.h"
#include "app/feedback/report.h"
#include "app/usage/usage.h"

using namespace pravik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto outbox = feedback::parse_outbox(bytes)) {
    const std::string text = feedback::outbox_text(*outbox);
    auto again = feedback::parse_outbox(text);
    if (!again || !(*again == *outbox)) __builtin_trap();
    for (const auto& p : outbox->reports) (void)feedback::report_json_len(p.report);
  }
  (void)feedback::parse_report_reply(bytes);
  (void)feedback::parse_part_reply(bytes);
  (void)feedback::failure_from_reply(400, bytes, bytes, 0);
  (void)feedback::retry_after_ms(bytes, 1'000'000);
  (void)feedback::is_safe_id(bytes);
  const std::string lossy = feedback::utf8_lossy(bytes);
  if (feedback::utf8_lossy(lossy) != lossy) __builtin_trap();
  (void)feedback::scrub_secrets(lossy);
  (void)feedback::keep_log_lines(lossy);
  if (auto days = usage::parse_waiting(bytes)) {
    auto again = usage::parse_waiting(usage::waiting_text(*days));
    if (!again || !(*again == *days)) __builtin_trap();
  }
  return 0;
}
