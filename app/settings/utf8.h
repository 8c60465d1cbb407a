// Small text helpers the settings code shares: UTF-8 validation and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace pravik::settings {

bool is_valid_utf8(std::string_view text);
// Removes Unicode white space (as Unicode's White_Space property lists it) from both ends.
std::string trim_unicode(std::string_view text);

}  // namespace pravik::settings
