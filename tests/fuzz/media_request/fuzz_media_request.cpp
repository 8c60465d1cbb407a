// The head of a request to the media server, as any program of the machine may send it: reading it
// must never crash, and what it accepts must be a GET or HEAD of a plain path with at most one Host
// and one Range, each free of line breaks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/services/media/media_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto r = pravik::shell::media::parse_media_request(head);
  if (!r.ok()) return 0;
  if (r->target.empty() || r->target.front() != '/') std::abort();
  for (char c : r->target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  for (const auto* v : {&r->host, &r->range})
    if (v->find_first_of("\r\n") != std::string::npos) std::abort();
  if (head.rfind(r->head_only ? "HEAD " : "GET ", 0) != 0) std::abort();
  return 0;
}
