// The video settings' and the device list's command bodies: each option checked and refused with a
// sentence naming it, then saved as one change; and the start of the recordings sweep.
#include "app/recording/register_commands.h"

#include <cstdio>

#include "app/config/app_dirs.h"
#include "app/recording/app_icons.h"
#include "app/recording/camera.h"
#include "app/recording/ink.h"
#include "app/recording/recorder_program.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/session_commands.h"
#include "app/recording/store.h"
#include "base/utf8.h"

namespace pravik::recording {

using commands::Json;

std::string option_refusal(const std::string& name, const std::optional<std::string>& value) {
  if (!value) return name + " cannot be None";
  std::string shown = "Some(\"";
  for (unsigned char c : *value) {
    switch (c) {
      case '"':
        shown += "\\\"";
        break;
      case '\\':
        shown += "\\\\";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          shown += buf;
        } else {
          shown += char(c);
        }
    }
  }
  return name + " cannot be " + shown + "\")";
}

Status apply_video_option(VideoSettings& s, const std::string& name,
                          const std::optional<std::string>& value) {
  auto refuse = [&] { return Status(make_error(option_refusal(name, value))); };
  if (name == "camera") {
    if (!value) {
      s.camera = false;
    } else if (*value == "usual") {
      s.camera = true;
      s.camera_device.reset();
    } else {
      s.camera = true;
      s.camera_device = *value;
    }
    return {};
  }
  if (name == "microphone") {
    if (!value) {
      s.mic_off = false;
      s.microphone.reset();
    } else if (*value == "off") {
      s.mic_off = true;
    } else {
      s.mic_off = false;
      s.microphone = *value;
    }
    return {};
  }
  if (!value) return refuse();
  const std::string& v = *value;
  if (name == "fps" && (v == "30" || v == "60")) {
    s.fps = v == "60" ? 60 : 30;
  } else if (name == "size" && (v == "full" || v == "half")) {
    s.half_size = v == "half";
  } else if (name == "mode" && mode_from(v)) {
    s.mode = *mode_from(v);
  } else if (name == "source" && (v == "screen" || v == "window" || v == "area")) {
    s.source = v;
  } else if (name == "camera_shape" && (v == "circle" || v == "rounded" || v == "portrait")) {
    s.camera_shape = v;
  } else if (name == "camera_size" && (v == "small" || v == "medium" || v == "large")) {
    s.camera_size = v;
    s.camera_width = v == "small" ? 140.0 : v == "medium" ? 200.0 : 280.0;
  } else {
    return refuse();
  }
  return {};
}

namespace {

Json devices_to_page(const Devices& d) {
  auto list = [](const std::vector<Device>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back({{"id", e.id}, {"name", e.name}, {"usual", e.usual}});
    return a;
  };
  nlohmann::ordered_json o = {{"microphones", list(d.microphones)}, {"cameras", list(d.cameras)}};
  return Json::parse(o.dump());
}

}  // namespace

void register_recording_commands(commands::CommandRegistry& r) {
  register_ink_commands(r);
  r.bind("get_video_settings", []() -> Json {
    return Json::parse(
        to_json(video_settings_store().load()).dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  r.bind("set_video_keep_days", [](RecordingMode mode, const std::optional<std::uint32_t>& days) -> Status {
    return video_settings_store().change_saved([&](VideoSettings& s) {
      (mode == RecordingMode::instant ? s.instant_keep_days : s.studio_keep_days) = days;
      return true;
    });
  });
  r.bind("set_video_transcribe", [](bool transcribe) -> Status {
    return video_settings_store().change_saved([&](VideoSettings& s) {
      s.transcribe = transcribe;
      return true;
    });
  });
  r.bind("set_video_extra", [](const std::string& name, bool on) -> Status {
    if (name != "keys" && name != "camera" && name != "sound")
      return make_error("No recording option is called " + name);
    if (Status saved = video_settings_store().change_saved([&](VideoSettings& s) {
          (name == "keys" ? s.keys : name == "camera" ? s.camera : s.system_sound) = on;
          return true;
        });
        !saved)
      return saved;
    if (name == "camera") apply_video_option(CameraRequest::setting_changed());
    return {};
  });
  r.bind("set_video_option", [](const std::string& name, const std::optional<std::string>& value) -> Status {
    Status outcome;
    if (Status saved = video_settings_store().change_saved([&](VideoSettings& s) {
          outcome = apply_video_option(s, name, value);
          return outcome.ok();
        });
        !saved)
      return saved;
    if (outcome.ok() && name.size() >= 6 && name.rfind("camera", 0) == 0)
      apply_video_option(CameraRequest::setting_changed());
    return outcome;
  });
  r.bind("choose_video_save_dir", []() -> Result<Json> {
    auto picked = pick_save_folder(recordings_save_dir(video_settings_store().load()));
    if (!picked) return picked.error();
    if (!*picked) return Json(nullptr);
    std::string text = (*picked)->string();
    if (Status saved = video_settings_store().change_saved([&](VideoSettings& s) {
          s.save_dir = text;
          return true;
        });
        !saved)
      return saved.error();
    return Json(text);
  });
  register_session_commands(r);
  r.bind("video_app_icons", [](const std::vector<std::string>& bundles) -> Result<Json> {
    auto data = app_data_dir();
    auto icons = collect_app_icons(bundles, data ? std::optional(*data) : std::nullopt, icon_maker());
    Json out = Json::object();
    for (const auto& [id, path] : icons) out[id] = encode_utf8(decode_utf8(path.string()));
    return out;
  });
  r.bind("video_devices", []() -> Result<Json> {
    auto d = list_devices();
    if (!d) return d.error();
    return devices_to_page(*d);
  });
}

void start_recordings_store(std::function<void(const std::filesystem::path&)> transcribe_later) {
  SweepHooks hooks;
  hooks.transcribe_later = std::move(transcribe_later);
  // No recording session runs in this build yet: nothing is being recorded or shown on a card.
  hooks.protected_recordings = [] { return std::vector<std::filesystem::path>{}; };
  // The clipboard history keeps no recording files yet.
  hooks.pinned_clip_files = []() -> Result<std::vector<std::filesystem::path>> {
    return std::vector<std::filesystem::path>{};
  };
  hooks.recover = [](const std::filesystem::path& p) { return recover_recordings(p); };
  hooks.settings = [] { return video_settings_store().load(); };
  hooks.now = [] { return std::chrono::system_clock::now(); };
  start_recordings_sweep(std::move(hooks));
}

}  // namespace pravik::recording
