// The eight tray menu texts that follow the user's language, from a table compiled in with 26
// languages and chosen by the `app_language` setting; anything unknown gives English.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pravik::tray {

struct TrayTexts {
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string model;
  std::string quit;
  std::string secure_input_warning;
  std::string settings;
  std::string unload_model;
};

TrayTexts tray_texts(std::optional<std::string_view> language);

}  // namespace pravik::tray
