// Builds the "pravik" command on CLI11 with the sixteen long options, in the order the help screen
// lists them, and fills CliArgs from a parse.
#include "app/startup/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>

namespace pravik {
namespace {

// Decimal digits with one optional leading "+", up to 2^64-1; no sign, spaces or other characters.
bool parse_u64(const std::string& text, std::uint64_t& out) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return false;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = std::uint64_t(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

struct Raw {
  bool flags[11] = {};
  std::string transcribe_file, model, device_index, repeat, edit_recording;
  std::vector<std::string> flag_names;
};

void add_u64(CLI::App& app, const char* name, std::string& target, const char* help) {
  app.add_option(name, target, help)
      ->type_name("<N>")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            std::uint64_t n;
            return parse_u64(v, n) ? std::string() : "'" + v + "' is not an unsigned 64-bit decimal integer";
          },
          "", ""));
}

// The parser's own description of the command: name, about text and the option table.
void augment_args(CLI::App& app, Raw& raw) {
  app.description(kAboutText);
  auto flag = [&](const char* name, bool& target, const char* help) {
    raw.flag_names.emplace_back(name);
    app.add_flag(name, target, help)
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  flag("--start-hidden", raw.flags[0], "Start with the main window hidden");
  flag("--no-tray", raw.flags[1], "Disable the system tray icon");
  flag("--toggle-transcription", raw.flags[2], "Toggle transcription on/off (sent to running instance)");
  flag("--toggle-post-process", raw.flags[3],
       "Toggle transcription with post-processing on/off (sent to running instance)");
  flag("--cancel", raw.flags[4], "Cancel the current operation (sent to running instance)");
  flag("--debug", raw.flags[5], "Enable debug mode with verbose logging");
  app.add_option(
         "--transcribe-file", raw.transcribe_file,
         "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path "
         "as the app — no mic, no VAD, no download (the model must already be installed)")
      ->type_name("<WAV>");
  app.add_option("--model", raw.model, "Model id to load for --transcribe-file (default: the selected model)")
      ->type_name("<MODEL>");
  add_u64(app, "--device-index", raw.device_index,
          "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). "
          "Omit to use the persisted accelerator setting. sorvane (whisper-family) models only");
  flag("--list-devices", raw.flags[6], "List the sorvane compute devices (with indices) and exit");
  flag("--list-models", raw.flags[7],
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
       "machine-readable output");
  add_u64(app, "--repeat", raw.repeat, "Repeat the transcription N times (best_ms reports the fastest run)");
  flag("--json", raw.flags[8], "Emit --transcribe-file results as JSON");
  app.add_option("--edit-recording", raw.edit_recording,
                 "Open the recording editor on this video (sent to running instance)")
      ->type_name("<MP4>");
  flag("--quietly", raw.flags[9], "With --edit-recording: do not bring the editor to the front");
  flag("--close-editor", raw.flags[10], "Close the recording editor (sent to running instance)");
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  ParseOutcome outcome;
  std::string program = argv.empty() ? "pravik" : std::filesystem::path(argv[0]).filename().string();
  if (program.empty()) program = "pravik";

  CLI::App app{kAboutText, program};
  app.allow_extras(false);
  app.positionals_at_end(false);
  Raw raw;
  augment_args(app, raw);
  app.get_formatter()->column_width(30);

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its vector back to front
  try {
    // CLI11 lets "--flag=true" through; a flag here takes no value at all.
    for (const auto& arg : rest) {
      auto eq = arg.find('=');
      if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
      const std::string name = arg.substr(0, eq);
      if (std::find(raw.flag_names.begin(), raw.flag_names.end(), name) != raw.flag_names.end()) {
        throw CLI::ArgumentMismatch(name + " is a flag and takes no value");
      }
    }
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    outcome.kind = ParseOutcome::Kind::help;
    outcome.output = app.help();
    outcome.exit_code = 0;
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.kind = ParseOutcome::Kind::error;
    std::ostringstream msg;
    msg << "error: " << e.what() << "\n\nUsage: " << program
        << " [OPTIONS]\n\nFor more information, try '--help'.\n";
    outcome.output = msg.str();
    outcome.exit_code = 2;
    return outcome;
  }

  CliArgs& a = outcome.args;
  a.start_hidden = raw.flags[0];
  a.no_tray = raw.flags[1];
  a.toggle_transcription = raw.flags[2];
  a.toggle_post_process = raw.flags[3];
  a.cancel = raw.flags[4];
  a.debug = raw.flags[5];
  if (app.count("--transcribe-file")) a.transcribe_file = std::filesystem::path(raw.transcribe_file);
  if (app.count("--model")) a.model = raw.model;
  std::uint64_t n = 0;
  if (app.count("--device-index") && parse_u64(raw.device_index, n)) a.device_index = n;
  a.list_devices = raw.flags[6];
  a.list_models = raw.flags[7];
  if (app.count("--repeat") && parse_u64(raw.repeat, n)) a.repeat = n;
  a.json = raw.flags[8];
  if (app.count("--edit-recording")) a.edit_recording = std::filesystem::path(raw.edit_recording);
  a.quietly = raw.flags[9];
  a.close_editor = raw.flags[10];
  return outcome;
}

}  // namespace pravik
