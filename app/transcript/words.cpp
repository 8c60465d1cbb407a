// Writing and reading "words.json" and the transcript lines (see words.h). A words file is used
// whole or not at all: any fault in it gives no words.
#include "app/transcript/words.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace pravik::transcript {

std::filesystem::path words_file_path(const std::filesystem::path& recording) {
  return std::filesystem::path(recording.string() + ".media") / "words.json";
}

std::string words_file_text(const std::vector<TimedWord>& words) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& w : words) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::array();
    entry.push_back(w.start);
    if (w.end)
      entry.push_back(*w.end);
    else
      entry.push_back(nullptr);
    entry.push_back(w.text);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json file;
  file["version"] = 2;
  file["words"] = std::move(list);
  return file.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
// A JSON integer that is not negative, written without a fraction or exponent.
std::optional<std::uint64_t> whole(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return std::uint64_t(j.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

std::vector<TimedWord> read_words_text(const std::string& text) {
  // Used whole or not at all: any fault gives no words. A key given twice keeps its last value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto version = j.find("version");
  if (version == j.end()) return {};
  auto v = whole(*version);
  if (!v || (*v != 1 && *v != 2)) return {};
  auto list = j.find("words");
  if (list == j.end() || !list->is_array()) return {};
  const std::size_t size = *v == 2 ? 3 : 2;
  std::vector<TimedWord> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    if (!e.is_array() || e.size() != size) return {};
    auto start = whole(e[0]);
    const auto& t = e[size - 1];
    if (!start || !t.is_string()) return {};
    TimedWord w{t.get<std::string>(), *start, std::nullopt};
    if (size == 3 && !e[1].is_null()) {
      auto end = whole(e[1]);
      if (!end) return {};
      w.end = *end;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string moment_text(std::uint64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu:%02llu.%llu", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>((ms / 1000) % 60),
                static_cast<unsigned long long>((ms / 100) % 10));
  return buf;
}

std::string transcript_line(std::uint64_t ms, const std::string& text) {
  return "[" + moment_text(ms) + "] " + text + "\n";
}

}  // namespace pravik::transcript
