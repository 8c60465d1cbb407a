// The parsed command line. Filled once by the process entry and kept for the whole run as managed
// state; absent optional values mean "not given" (defaults are applied by whoever uses them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pravik {

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<std::uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<std::uint64_t> repeat;
  bool json = false;
  std::optional<std::filesystem::path> edit_recording;
  bool quietly = false;
  bool close_editor = false;

  bool is_headless() const { return list_devices || list_models || transcribe_file.has_value(); }
};

}  // namespace pravik
