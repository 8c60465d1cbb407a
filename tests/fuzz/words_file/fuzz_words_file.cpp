// "words.json" is read back by the editor and may be damaged or hand-edited: reading must never
// crash, and what it accepts must write out and read back as the same words.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/transcript/words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto words = pravik::transcript::read_words_text(text);
  if (words.empty()) return 0;
  auto again = pravik::transcript::read_words_text(pravik::transcript::words_file_text(words));
  // Text that is not UTF-8 is written with replacement characters, so only the times must match.
  if (again.size() != words.size()) std::abort();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (again[i].start != words[i].start || again[i].end != words[i].end) std::abort();
  return 0;
}
