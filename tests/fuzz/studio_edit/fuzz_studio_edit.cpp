// Edit files are read from beside every recording and edits come from the editor page: reading must
// refuse or accept without crashing, and an accepted edit must write back to a file that reads as
// the same edit (when its numbers are finite: the writer keeps non-finite numbers as null).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/studio/edit.h"

namespace {
bool finite_numbers(const pravik::studio::OrderedJson& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!finite_numbers(e)) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto project = pravik::studio::read_project_text(text);
  if (auto parsed = pravik::studio::parse_strict_json(text); parsed)
    (void)pravik::studio::read_studio_export_spec(*parsed);
  if (!project) return 0;
  const std::string written = pravik::studio::edit_file_text(project->style);
  (void)pravik::studio::write_json(pravik::studio::spec_json(project->style), false);
  if (!finite_numbers(pravik::studio::spec_json(project->style))) return 0;
  auto again = pravik::studio::read_project_text(written);
  if (!again || !(again->style == project->style)) {
    // NaN never reads from JSON, so equality is exact here.
    std::abort();
  }
  return 0;
}
