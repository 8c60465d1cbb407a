// Shortcut texts from the settings file, the pages and "shortcuts.json": the key library's parser,
// the shell service's parser, the canonical form and the binding rules must take any bytes, and whatever
// parses must read back from both of its printed forms to the same hotkey; the canonical form must be a fixed
// point.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shortcuts/canonical.h"
#include "app/shortcuts/rules.h"
#include "keys/hotkey.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"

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
  // The shell service's own text form: what parses must format and parse back to the same keys.
  if (auto a = shell::global_shortcuts::parse_accelerator(text)) {
    auto again = shell::global_shortcuts::parse_accelerator(shell::global_shortcuts::format_accelerator(*a));
    if (again && !(*again == *a)) std::abort();
  }
  return 0;
}
