// UTF-8 decoding and encoding shared by the text rules, the key layers and anything else that
// handles text character by character.
#pragma once

#include <string>
#include <string_view>

namespace pravik {

// The scalar values of a UTF-8 text; every byte that does not start a well-formed sequence (cut
// short, overlong, a surrogate, beyond U+10FFFF) becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);

}  // namespace pravik
