// Shortcut texts from the settings file, the pages and "shortcuts.json": the key library's parser,
// the canonical form and the binding rules must take any bytes, and whatever parses must read back
// from both of its printed forms to the same hotkey; the canonical form must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shortcuts/canonical.h"
#include "app/shortcuts/rules.h"
#include "keys/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pravik;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto h = keys::parse_hotkey(text)) {
    auto shown = keys::parse_hotkey(keys::display(*h));
    auto lower = keys::parse_hotkey(keys::to_shortcut_string(*h));
    if (!shown || !(*shown == *h) || !lower || !(*lower == *h)) std::abort();
  }
  const std::string c = shortcuts::normalize_shortcut(text);
  if (shortcuts::normalize_shortcut(c) != c) std::abort();
  (void)shortcuts::split_shortcut(c);
  (void)shortcuts::is_reserved_shortcut(c);
  (void)shortcuts::validate_vakro_keys_shortcut(text);
  return 0;
}
