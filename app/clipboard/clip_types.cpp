// JSON forms of the clipboard history's records and the settings file.
#include "app/clipboard/clip_types.h"

#include <algorithm>
#include <chrono>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"

namespace pravik::clipboard {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;

constexpr std::string_view kWords[] = {"text",  "link",  "code",  "color",
                                       "image", "files", "video", "dictation"};

}  // namespace

std::string_view kind_word(ClipKind kind) {
  return kWords[static_cast<int>(kind)];
}

std::optional<ClipKind> kind_from_word(std::string_view word) {
  for (ClipKind k : kAllKinds)
    if (kind_word(k) == word) return k;
  return std::nullopt;
}

void to_json(nlohmann::json& out, const ClipKind& kind) {
  out = std::string(kind_word(kind));
}

void from_json(const nlohmann::json& in, ClipKind& kind) {
  if (!in.is_string()) throw std::invalid_argument("a clip kind is a text");
  auto k = kind_from_word(in.get<std::string>());
  if (!k) throw std::invalid_argument("unknown clip kind \"" + in.get<std::string>() + "\"");
  kind = *k;
}

void to_json(nlohmann::json& out, const Clip& c) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  out = nlohmann::json{{"id", c.id},
                       {"kind", c.kind},
                       {"text", c.text},
                       {"preview", c.preview},
                       {"sourceApp", opt(c.source_app)},
                       {"sourceName", opt(c.source_name)},
                       {"copiedAt", c.copied_at},
                       {"pinned", c.pinned},
                       {"pasteCount", c.paste_count},
                       {"imagePath", opt(c.image_path)},
                       {"thumbPath", opt(c.thumb_path)},
                       {"filePaths", c.file_paths},
                       {"sizeBytes", c.size_bytes},
                       {"agentGuide", c.agent_guide},
                       {"fileMissing", c.file_missing}};
}

void to_json(nlohmann::json& out, const PanelData& d) {
  nlohmann::json clips = nlohmann::json::array();
  for (const auto& c : d.clips) clips.push_back(c);
  out = nlohmann::json{{"clips", std::move(clips)}, {"kindCounts", d.kind_counts}, {"total", d.total},
                       {"bytes", d.bytes},          {"paused", d.paused},          {"keepDays", d.keep_days},
                       {"appIcons", d.app_icons}};
}

void to_json(nlohmann::json& out, const ClipboardSettings& s) {
  out = nlohmann::json{{"enabled", s.enabled},
                       {"keepDays", s.keep_days},
                       {"maxItems", s.max_items},
                       {"ignoredApps", s.ignored_apps}};
}

void from_json(const nlohmann::json& in, ClipboardSettings& s) {
  if (!in.is_object()) throw std::invalid_argument("the clipboard settings are an object");
  ClipboardSettings out;
  if (auto it = in.find("enabled"); it != in.end()) {
    if (!it->is_boolean()) throw std::invalid_argument("enabled is a truth value");
    out.enabled = it->get<bool>();
  }
  for (auto [key, field] : {std::pair{"keepDays", &out.keep_days}, std::pair{"maxItems", &out.max_items}}) {
    if (auto it = in.find(key); it != in.end()) {
      if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " is a whole number");
      *field = it->get<std::int64_t>();
    }
  }
  if (auto it = in.find("ignoredApps"); it != in.end()) {
    if (!it->is_array()) throw std::invalid_argument("ignoredApps is a list");
    for (const auto& a : *it) {
      if (!a.is_string()) throw std::invalid_argument("ignoredApps holds texts");
      out.ignored_apps.push_back(a.get<std::string>());
    }
  }
  s = std::move(out);
}

ClipboardSettings sane_settings(ClipboardSettings s) {
  // A zero or negative bound would empty the history at the next sweep.
  s.keep_days = std::clamp<std::int64_t>(s.keep_days, 1, 3650);
  s.max_items = std::clamp<std::int64_t>(s.max_items, 1, 100000);
  return s;
}

ClipboardSettings load_clipboard_settings(const std::filesystem::path& data_dir) {
  auto text = read_text_file(data_dir / kSettingsFile);
  if (!text) return {};
  try {
    return sane_settings(nlohmann::json::parse(*text).get<ClipboardSettings>());
  } catch (const std::exception& e) {
    // Kept aside, so that the next save does not write over what the user had without a trace.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto aside =
        data_dir / (std::string(kSettingsFile) + ".damaged-" +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    std::error_code ec;
    std::filesystem::rename(data_dir / kSettingsFile, aside, ec);
    if (ec)
      log::warn(kTarget, "The clipboard settings could not be read ({}); the defaults are used.", e.what());
    else
      log::warn(
          kTarget,
          "The clipboard settings could not be read ({}); the defaults are used, the file is kept as {}.",
          e.what(), aside.filename().string());
    return {};
  }
}

Status save_clipboard_settings(const std::filesystem::path& data_dir, const ClipboardSettings& s) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  return write_file_atomically(data_dir / kSettingsFile, nlohmann::json(sane_settings(s)).dump(2));
}

}  // namespace pravik::clipboard
