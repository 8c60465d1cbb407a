// A language model's answer is outside input: the reasoning-block and invisible-character helpers
// and the structured answer's reader must take any bytes, and what they give back must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/dictation/cleanup_text.h"
#include "app/paste/cleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace pravik::dictation;
  using pravik::paste::split_words;
  using pravik::paste::strip_invisible_chars;
  using pravik::paste::strip_think_block;

  const std::string stripped = strip_think_block(in);
  if (stripped.size() > in.size()) std::abort();
  const std::string visible = strip_invisible_chars(in);
  if (visible.size() > in.size()) std::abort();
  if (strip_invisible_chars(visible) != visible) std::abort();  // one pass removes them all
  if (visible.find("\xE2\x80\x8B") != std::string::npos || visible.find("\xEF\xBB\xBF") != std::string::npos)
    std::abort();

  // Lower-casing and replacing bad bytes may lengthen a word, but none is ever empty.
  for (const auto& w : split_words(in))
    if (w.empty()) std::abort();

  const StructuredAnswer a = read_structured_answer(in);
  if (a.kind != StructuredAnswer::Kind::text && !a.text.empty()) std::abort();
  (void)trim(in);
  return 0;
}
