// The locale answer of the OS-information service.
#include "shell/services/os_info/os_info.h"

#include <cstdlib>

namespace pravik::shell::os_info {

std::optional<std::string> locale_tag_from(const char* lc_all, const char* lc_messages, const char* lang) {
  const char* chosen = nullptr;
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v && *v) {
      chosen = v;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  std::string s = chosen;
  // LANGUAGE-style lists and modifiers: the first entry without codeset or modifier.
  s = s.substr(0, s.find(':'));
  s = s.substr(0, s.find('.'));
  s = s.substr(0, s.find('@'));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

std::optional<std::string> locale_tag() {
  return locale_tag_from(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("os", [](ServiceCall call) {
    if (call.command == "locale") {
      auto tag = locale_tag();
      return call.reply(Outcome::success(tag ? Json(*tag) : Json(nullptr)));
    }
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::os_info
