// The head of a request to the media server: the method, the path asked for and the two headers it
// reads (Host and Range). Anything else the head holds is skipped; a head this server would not
// answer (another method, a malformed line, a header past the limits) is an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::shell::media {

// The longest head read: a media player's request is a few hundred bytes.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

struct MediaRequest {
  bool head_only = false;  // HEAD: the headers without the body
  std::string target;      // as sent, before any percent-decoding
  std::string host;        // empty when none was sent
  std::string range;       // empty when none was sent
};

// Reads `head` (the bytes before the first blank line, without it).
Result<MediaRequest> parse_media_request(std::string_view head);

}  // namespace pravik::shell::media
