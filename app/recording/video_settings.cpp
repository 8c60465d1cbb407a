// Reading and writing "brindlewave-video.json" (see video_settings.h), and the store that holds it.
// Keys of older versions are carried over to today's; a value of the wrong type anywhere makes the
// whole file read as the defaults.
#include "app/recording/video_settings.h"

#include <cmath>
#include <limits>

#include "app/config/app_dirs.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"

namespace pravik::recording {

namespace {

using J = nlohmann::ordered_json;
constexpr std::string_view kStoreTarget = log::app_target<"brindlewave::capture::video::store">;

struct Unreadable {};

std::uint32_t read_u32(const J& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::int64_t(std::numeric_limits<std::uint32_t>::max()))
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  throw Unreadable{};
}

std::pair<double, double> read_pair(const J& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) throw Unreadable{};
  return {v[0].get<double>(), v[1].get<double>()};
}

std::string read_text(const J& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

bool read_bool(const J& v) {
  if (!v.is_boolean()) throw Unreadable{};
  return v.get<bool>();
}

double read_number(const J& v) {
  if (!v.is_number()) throw Unreadable{};
  return v.get<double>();
}

template <class T, class F>
void read_optional(const J& o, const char* key, std::optional<T>& slot, F read) {
  if (!o.contains(key)) return;
  const J& v = o[key];
  if (v.is_null())
    slot.reset();
  else
    slot = read(v);
}

template <class T, class F>
void read_required(const J& o, const char* key, T& slot, F read) {
  if (!o.contains(key)) return;
  if (o[key].is_null()) throw Unreadable{};
  slot = read(o[key]);
}

J pair_json(const std::optional<std::pair<double, double>>& p) {
  if (!p) return nullptr;
  return J::array({p->first, p->second});
}

template <class T>
J optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return J(*v);
}

}  // namespace

std::string mode_name(RecordingMode mode) {
  return mode == RecordingMode::studio ? "studio" : "instant";
}

std::optional<RecordingMode> mode_from(const std::string& name) {
  if (name == "instant") return RecordingMode::instant;
  if (name == "studio") return RecordingMode::studio;
  return std::nullopt;
}

void from_json(const nlohmann::json& j, RecordingMode& mode) {
  auto m = j.is_string() ? mode_from(j.get<std::string>()) : std::nullopt;
  if (!m)
    throw nlohmann::json::type_error::create(302, "unknown variant, expected `instant` or `studio`", &j);
  mode = *m;
}

void to_json(nlohmann::json& j, RecordingMode mode) {
  j = mode_name(mode);
}

J to_json(const VideoSettings& s) {
  // A width that is not a finite number is written as null, and so follows camera_size again.
  std::optional<double> width = s.camera_width;
  if (width && !std::isfinite(*width)) width.reset();
  return J{{"mode", mode_name(s.mode)},
           {"source", s.source},
           {"instant_keep_days", optional_json(s.instant_keep_days)},
           {"studio_keep_days", optional_json(s.studio_keep_days)},
           {"transcribe", s.transcribe},
           {"save_dir", optional_json(s.save_dir)},
           {"bar_position", pair_json(s.bar_position)},
           {"system_sound", s.system_sound},
           {"keys", s.keys},
           {"camera", s.camera},
           {"camera_device", optional_json(s.camera_device)},
           {"camera_width", optional_json(width)},
           {"camera_size", s.camera_size},
           {"camera_shape", s.camera_shape},
           {"camera_spot", pair_json(s.camera_spot)},
           {"microphone", optional_json(s.microphone)},
           {"mic_off", s.mic_off},
           {"fps", s.fps},
           {"half_size", s.half_size}};
}

std::string serialize(const VideoSettings& s) {
  return to_json(s).dump(2, ' ', false, J::error_handler_t::replace);
}

VideoSettings parse_video_settings(const std::string& text) {
  J o = J::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return {};
  // Keys of older versions: the clean copy is always made now, and one keep for all recordings
  // became one per mode (a "keep for good" carries over to Studio recordings).
  o.erase("clean_copy");
  if (o.contains("keep_days")) {
    bool was_null = o["keep_days"].is_null();
    o.erase("keep_days");
    if (was_null && !o.contains("studio_keep_days")) o["studio_keep_days"] = nullptr;
  }
  VideoSettings s;
  try {
    read_required(o, "mode", s.mode, [](const J& v) {
      auto m = mode_from(read_text(v));
      if (!m) throw Unreadable{};
      return *m;
    });
    read_required(o, "source", s.source, read_text);
    read_optional(o, "instant_keep_days", s.instant_keep_days, read_u32);
    read_optional(o, "studio_keep_days", s.studio_keep_days, read_u32);
    read_required(o, "transcribe", s.transcribe, read_bool);
    read_optional(o, "save_dir", s.save_dir, read_text);
    read_optional(o, "bar_position", s.bar_position, read_pair);
    read_required(o, "system_sound", s.system_sound, read_bool);
    read_required(o, "keys", s.keys, read_bool);
    read_required(o, "camera", s.camera, read_bool);
    read_optional(o, "camera_device", s.camera_device, read_text);
    read_optional(o, "camera_width", s.camera_width, read_number);
    read_required(o, "camera_size", s.camera_size, read_text);
    read_required(o, "camera_shape", s.camera_shape, read_text);
    read_optional(o, "camera_spot", s.camera_spot, read_pair);
    read_optional(o, "microphone", s.microphone, read_text);
    read_required(o, "mic_off", s.mic_off, read_bool);
    read_required(o, "fps", s.fps, read_u32);
    read_required(o, "half_size", s.half_size, read_bool);
  } catch (const Unreadable&) {
    return {};
  }
  return s;
}

VideoSettingsStore::VideoSettingsStore(std::function<Result<std::filesystem::path>()> folder)
    : folder_(std::move(folder)) {}

VideoSettings VideoSettingsStore::load_locked() {
  if (slot_) return *slot_;
  VideoSettings s;
  if (auto dir = folder_()) {
    if (auto text = read_text_file(*dir / kVideoSettingsFile)) s = parse_video_settings(*text);
  }
  slot_ = s;
  return s;
}

Status VideoSettingsStore::save_locked(const VideoSettings& s) {
  auto dir = folder_();
  if (!dir) {
    slot_ = s;  // the change lives in memory only
    return {};
  }
  if (auto written = write_file_atomically(*dir / kVideoSettingsFile, serialize(s)); !written) {
    log::error(kStoreTarget, "Could not save the video settings: {}; the change is not kept.",
               written.message());
    return make_error("Couldn't save the recording settings, so the change was not kept: " +
                      written.message());
  }
  slot_ = s;
  return {};
}

VideoSettings VideoSettingsStore::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

Status VideoSettingsStore::save(const VideoSettings& s) {
  std::lock_guard lock(mutex_);
  return save_locked(s);
}

bool VideoSettingsStore::change(const std::function<bool(VideoSettings&)>& change) {
  std::lock_guard lock(mutex_);
  VideoSettings s = load_locked();
  if (!change(s)) return false;
  return save_locked(s).ok();
}

Status VideoSettingsStore::change_saved(const std::function<bool(VideoSettings&)>& change) {
  std::lock_guard lock(mutex_);
  VideoSettings s = load_locked();
  if (!change(s)) return {};
  return save_locked(s);
}

VideoSettingsStore& video_settings_store() {
  static VideoSettingsStore store([] { return app_data_dir(); });
  return store;
}

}  // namespace pravik::recording
