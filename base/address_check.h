// The one rule for where the application sends a request that may carry a key or fetch code:
// https to anywhere, plain http only to this computer (localhost, [::1] or 127.0.0.0/8). The
// address is parsed by curl, the same parser that will send the request, so the host checked is
// the host reached.
#pragma once

#include <string>

namespace pravik {

// False for anything curl cannot parse, another scheme, or plain http elsewhere (or plain http at
// all when `loopback_http` is false).
bool address_allowed(const std::string& url, bool loopback_http = true);

}  // namespace pravik
