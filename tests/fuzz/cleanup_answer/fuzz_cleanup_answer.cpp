// A language model's answer is outside input: the reasoning-block and invisible-character helpers
// and the structured answer's reader must take any bytes, and what they give back must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/dictation/cleanup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace pravik::dictation;

  const std::string stripped = strip_think_block(in);
  if (stripped.size() > in.size()) std::abort();
  const std::string visible = strip_invisible_chars(in);
  if (visible.size() > in.size()) std::abort();
  if (strip_invisible_chars(visible) != visible) std::abort();  // one pass removes them all
  if (visible.find("\xE2\x80\x8B") != std::string::npos || visible.find("\xEF\xBB\xBF") != std::string::npos)
    std::abort();

  size_t total = 0;
  for (const auto& w : split_words(in)) {
    if (w.empty()) std::abort();
    total += w.size();
  }
  if (total > in.size()) std::abort();

  const StructuredAnswer a = read_structured_answer(in);
  if (a.kind != StructuredAnswer::Kind::text && !a.text.empty()) std::abort();
  (void)trim(in);
  return 0;
}
