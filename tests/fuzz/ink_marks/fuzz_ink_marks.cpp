// The ink page's marks as the application reads them (an object or an array of six values) and the
// line the recorder is sent for each, and the bubble's labels text. None may crash; a mark that is
// read gives a line that is one JSON object after "mark ".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/recording/bubble_layout.h"
#include "app/recording/ink.h"

using namespace pravik::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)split_bubble_labels(text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  auto m = read_ink_mark(j);
  if (!m) return 0;
  std::string line = mark_line(*m, {12.5, -3});
  if (line.rfind("mark ", 0) != 0) std::abort();
  auto back = nlohmann::json::parse(line.substr(5), nullptr, false);
  // Numbers that are not finite are written as null: the line stays one object either way.
  if (!back.is_object() || back["id"] != m->id) std::abort();
  return 0;
}
