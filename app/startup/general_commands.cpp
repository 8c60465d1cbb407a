// The general application commands (see general_commands.h). Each body runs on the main thread and
// answers at once; the folder buttons hand the path to the desktop's file browser.
#include "app/startup/general_commands.h"

#include <algorithm>
#include <cctype>

#include "app/config/app_dirs.h"
#include "app/logging/log_keep.h"
#include "app/logging/log_output.h"
#include "app/settings/commands.h"
#include "app/settings/json_form.h"
#include "app/settings/settings.h"
#include "app/startup/dictation_link.h"
#include "base/log.h"
#include "shell/services/opener/opener.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::app_target<"commands">;

// Appends one code point as UTF-8.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Status open_folder(const Result<std::filesystem::path>& folder, const char* resolve_failure,
                   const char* open_failure) {
  if (!folder) return make_error(std::string(resolve_failure) + folder.message());
  if (Status s = shell::opener::open_path(*folder); !s)
    return make_error(std::string(open_failure) + s.message());
  return {};
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(raw[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (!ok) {
      put_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(raw, i, len);
    i += len;
  }
  return out;
}

Status set_log_level(const nlohmann::json& level) {
  nlohmann::json value = level;
  if (value.is_string()) {
    std::string word = value.get<std::string>();
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    value = word;
  }
  auto parsed = settings::read_log_level(value);
  if (!parsed) return make_error("invalid args `level` for command `set_log_level`: " + parsed.message());
  // trace 5 .. error 1: the opposite direction of the stored order.
  logging::set_file_log_level(5 - static_cast<int>(*parsed));
  auto saved = settings::update_settings([&](settings::AppSettings& s) {
    s.log_level = *parsed;
    return Status{};
  });
  if (!saved) log::error(kTarget, "The log level applies now but was not saved: {}", saved.message());
  return {};
}

void register_general_commands(commands::CommandRegistry& r) {
  r.bind("cancel_operation", [] { cancel_dictation_operation(); });
  r.bind("is_portable", [] { return portable_data_dir().has_value(); });
  r.bind("is_update_checks_locked", [] { return settings::update_checks_locked(); });
  r.bind("get_app_dir_path", []() -> Result<std::string> {
    auto dir = app_data_dir();
    if (!dir) return make_error("Failed to get app data directory: " + dir.message());
    return lossy_path_text(*dir);
  });
  r.bind("get_log_dir_path", []() -> Result<std::string> {
    auto dir = logging::app_log_dir();
    if (!dir) return make_error("Failed to get log directory: " + dir.message());
    return lossy_path_text(*dir);
  });
  r.bind("set_log_level", [](const nlohmann::json& level) { return set_log_level(level); });
  r.bind("open_log_dir", []() -> Status {
    return open_folder(logging::app_log_dir(),
                       "Failed to get log directory: ", "Failed to open log directory: ");
  });
  r.bind("open_app_data_dir", []() -> Status {
    return open_folder(app_data_dir(),
                       "Failed to get app data directory: ", "Failed to open app data directory: ");
  });
  // There is no on-device language model on this system.
  r.bind("check_apple_intelligence_available", [] { return false; });
}

}  // namespace pravik::startup
