// The recorder's standard input and command line: any line must either be one command or none, and
// any argument list must be read or refused with a sentence, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recorder/options.h"
#include "recorder/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)recorder::parse_command(text);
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
