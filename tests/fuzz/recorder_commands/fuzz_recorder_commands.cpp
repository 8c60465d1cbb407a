// The recorder's standard input and command line: any line must either be one command or none, and
// any argument list must be read or refused with a sentence, never crash.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "recorder/options.h"
#include "recorder/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)recorder::parse_command(text);
  // The stream as the recorder reads it, with a limit small enough for inputs to cross it.
  std::istringstream in(text);
  std::string line;
  while (recorder::read_command_line(in, line, 64) != recorder::LineRead::end) {
    if (line.size() > 64) __builtin_trap();
    (void)recorder::parse_command(line);
    (void)recorder::line_for_log(line);
  }
  std::vector<std::string> args;
  std::string word;
  for (char c : text) {
    if (c == '\n') {
      args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  args.push_back(word);
  (void)recorder::parse_record_options(args);
  (void)recorder::parse_frames_options(args);
  (void)recorder::parse_audio_options(args);
  (void)recorder::parse_recover_options(args);
  (void)recorder::parse_moment(text);
  (void)recorder::parse_window_list(text);
  return 0;
}
