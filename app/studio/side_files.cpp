// The recording's side files as the editor, the plan and the export read them.
#include "app/studio/side_files.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/placed_file.h"

namespace pravik::studio {

namespace {
constexpr auto kTarget = log::app_target<"brindlewave::capture::video::studio">;
using Json = nlohmann::json;
}  // namespace

fs::path media_dir(const fs::path& recording) {
  return fs::path(recording.string() + ".media");
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = read_placed_file(path, kMaxSideFileBytes);
  if (!text) {
    if (text.message() != kPlacedFileMissing)
      log::warn(kTarget, "The side file {} was not read: {}", path.string(), text.message());
    return std::nullopt;
  }
  return std::move(*text);
}

void camera_filmed_marker(const fs::path& recording) {
  std::error_code ec;
  fs::create_directories(media_dir(recording), ec);
  if (ec) {
    log::warn(kTarget, "Could not note that the camera was filmed: {}", ec.message());
    return;
  }
  if (Status st = write_file_atomically(media_dir(recording) / "camera-filmed.txt", kCameraFilmedText); !st)
    log::warn(kTarget, "Could not note that the camera was filmed: {}", st.message());
}

bool camera_filmed_marker_exists(const fs::path& recording) {
  return exists_quietly(media_dir(recording) / "camera-filmed.txt");
}

namespace {
std::optional<fs::path> if_there(const fs::path& p) {
  if (exists_quietly(p)) return p;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> clean_copy_path(const fs::path& recording) {
  return if_there(media_dir(recording) / "clean.mp4");
}
std::optional<fs::path> camera_video_path(const fs::path& recording) {
  return if_there(media_dir(recording) / "camera.mp4");
}
std::optional<fs::path> system_sound_path(const fs::path& recording) {
  return if_there(media_dir(recording) / "system.m4a");
}
bool is_instant_recording(const fs::path& recording) {
  return exists_quietly(media_dir(recording) / "instant.txt");
}

std::optional<fs::path> bubble_camera_path(const fs::path& recording) {
  auto camera = camera_video_path(recording);
  if (!camera) return std::nullopt;
  if (camera_filmed_marker_exists(recording) && !clean_copy_path(recording)) return std::nullopt;
  return camera;
}

std::vector<TimedWord> read_words_file(const fs::path& recording) {
  auto text = read_small_file(media_dir(recording) / "words.json");
  if (!text) return {};
  return read_words_text(*text);
}

namespace {

constexpr std::array<const char*, 26> kJoiningWords = {
    "a",  "an", "and", "as", "at", "be", "but", "by",  "do", "for", "he", "if",   "in",
    "is", "it", "my",  "of", "on", "or", "so",  "the", "to", "up",  "we", "with", "i"};

// Letters, digits and apostrophes, lower-cased; other characters dropped. Non-ASCII letters are kept
// as written, which is enough to tell them from the joining words, all of them ASCII.
std::string caption_form(const std::string& word) {
  std::string out;
  for (unsigned char c : word) {
    if (c >= 0x80 || std::isalnum(c) || c == '\'') out += char(c >= 0x80 ? c : std::tolower(c));
  }
  return out;
}

bool is_joining(const std::string& word) {
  std::string form = caption_form(word);
  return std::any_of(kJoiningWords.begin(), kJoiningWords.end(), [&](const char* w) { return form == w; });
}

bool ends_with_stop(const std::string& word) {
  if (word.empty()) return false;
  char c = word.back();
  return c == ',' || c == '.' || c == ':' || c == ';' || c == '!' || c == '?';
}

}  // namespace

std::vector<CaptionLine> build_caption_lines(const std::vector<TimedWord>& words) {
  const std::size_t W = words.size();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t b = 0;
  while (b < W) {
    std::size_t n = W;
    for (std::size_t k = b + 1; k < W; ++k) {
      if (words[k].start >= words[k - 1].start + 1500) {
        n = k;
        break;
      }
    }
    std::size_t j = std::min(n, b + 6);
    if (b + 6 < n) {
      while (is_joining(words[j - 1].text) && !ends_with_stop(words[j - 1].text) && j < n && j - b < 8) ++j;
    }
    std::size_t left = n - j;
    if (left == 1 || left == 2) {
      if (n - b <= 8)
        j = n;
      else if (n >= 3 && n - 3 >= b + 3)
        j = n - 3;
    }
    spans.emplace_back(b, j);
    b = j;
  }
  std::vector<CaptionLine> lines;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto [d, f] = spans[i];
    CaptionLine line;
    line.start = double(words[d].start) / 1000.0;
    std::uint64_t end = words[f - 1].start + 1200;
    if (i + 1 < spans.size()) end = std::min(end, words[spans[i + 1].first].start);
    end = std::max(end, words[d].start + 1);
    line.end = double(end) / 1000.0;
    for (std::size_t k = d; k < f; ++k)
      line.words.push_back({words[k].text, double(words[k].start) / 1000.0});
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<CameraPlace> read_camera_place_text(const std::string& text) {
  // A key repeated in the object makes the place unreadable, as a wrong type does.
  bool repeated = false;
  std::vector<std::vector<std::string>> open;
  auto watch = [&](int, Json::parse_event_t e, Json& parsed) {
    if (e == Json::parse_event_t::object_start) open.emplace_back();
    if (e == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (e == Json::parse_event_t::key && !open.empty()) {
      auto k = parsed.get<std::string>();
      if (std::find(open.back().begin(), open.back().end(), k) != open.back().end()) repeated = true;
      open.back().push_back(k);
    }
    return true;
  };
  Json j = Json::parse(text, watch, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  const Json *x = nullptr, *y = nullptr, *size = nullptr, *shape = nullptr;
  if (j.is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    x = get("x"), y = get("y"), size = get("size"), shape = get("shape");
  } else if (j.is_array() && j.size() == 4) {
    x = &j[0], y = &j[1], size = &j[2], shape = &j[3];
  } else {
    return std::nullopt;
  }
  if (!x || !y || !size || !shape) return std::nullopt;
  if (!x->is_number() || !y->is_number() || !size->is_number() || !shape->is_string()) return std::nullopt;
  return CameraPlace{x->get<double>(), y->get<double>(), size->get<double>(), shape->get<std::string>()};
}

std::optional<CameraPlace> read_camera_place(const fs::path& recording) {
  auto text = read_small_file(media_dir(recording) / "camera.json");
  if (!text) return std::nullopt;
  return read_camera_place_text(*text);
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p) {
      std::string s = c.string();
      if (!s.empty()) parts.push_back(s);
    }
    return parts;
  };
  return strip(a) == strip(b) && a.is_absolute() == b.is_absolute();
}

std::string collect_path_text(std::string_view bytes) {
  // GLib's validator finds each invalid sequence; one replacement character stands for it.
  std::string out;
  const char* at = bytes.data();
  const char* end = bytes.data() + bytes.size();
  while (at < end) {
    const gchar* bad = nullptr;
    if (g_utf8_validate(at, end - at, &bad)) {
      out.append(at, end);
      break;
    }
    out.append(at, bad);
    out += "\xEF\xBF\xBD";
    // Skip the maximal invalid sequence: a lead byte and the continuation bytes that follow it.
    at = bad + 1;
    while (at < end && (static_cast<unsigned char>(*at) & 0xC0) == 0x80) ++at;
  }
  return out;
}

Status move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return make_error(ec.message());
  }
  fs::rename(from, to, ec);
  if (!ec) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  fs::remove(from, ec);
  if (ec) return make_error(ec.message());
  return {};
}

std::optional<std::string> move_side_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  auto st = fs::status(from, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  Status moved;
  if (fs::is_directory(st)) {
    fs::rename(from, to, ec);
    if (ec) moved = make_error(ec.message());
  } else {
    moved = move_file(from, to);
  }
  if (moved) return to;
  log::warn(kTarget, "{} stayed behind: {}", collect_path_text(from), moved.message());
  return from;
}

MovedSideFiles recording_side_files(const fs::path& old_recording, const fs::path& new_recording) {
  const std::string a = collect_path_text(old_recording.string()),
                    b = collect_path_text(new_recording.string());
  return {move_side_file(a + ".events.json", b + ".events.json"),
          move_side_file(a + ".edit.json", b + ".edit.json"), move_side_file(a + ".media", b + ".media")};
}

}  // namespace pravik::studio
