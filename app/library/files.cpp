// The library's file rules (see files.h): names of recordings, exports and pictures, the date stamp
// of recording names, side files tied to their recording, and the first free name for a copy.
// Paths are compared by their components, so "a//b/" and "a/b" are one path.
#include "app/library/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "app/recording/store.h"

namespace pravik::library {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The components of a path without empty ones, so that "a//b/" and "a/b" compare equal.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty()) continue;
    if (s == "/" && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (n == 2 && c < 0xC2) ok = false;
      if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) ok = false;
      if (n == 4 && ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90))) ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string path_text(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::optional<std::string> ending_of(const fs::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> stem_of(const fs::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool ending_is_gif(const fs::path& p) {
  auto e = ending_of(p);
  return e && iequals(*e, "gif");
}

bool is_video_file(const fs::path& p) {
  auto e = ending_of(p);
  return e && (iequals(*e, "gif") || iequals(*e, "mp4"));
}

bool is_styled_export(std::string_view stem) {
  const std::size_t dash = stem.rfind('-');
  if (dash != std::string_view::npos && is_digits(stem.substr(dash + 1))) stem = stem.substr(0, dash);
  return stem.size() >= 7 && ends_with(stem, "-styled");
}

bool is_export_file(const fs::path& p) {
  if (ending_is_gif(p)) return true;
  auto stem = stem_of(p);
  return stem && is_styled_export(utf8_lossy(*stem));
}

bool is_recording_picture(const fs::path& p) {
  auto e = ending_of(p);
  if (!e || *e != "png") return false;
  return p.filename().native().find("closeup") == std::string::npos;
}

bool lacks_instant_marker(const fs::path& p) {
  struct stat st {};
  return ::stat((fs::path(p.native() + ".media") / "instant.txt").c_str(), &st) != 0;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool parent_is(const fs::path& p, const fs::path& folder) {
  auto c = components(p);
  if (c.empty()) return false;
  c.pop_back();
  return c == components(folder);
}

std::optional<DateStamp> date_stamp(std::string_view stem) {
  if (stem.size() < kDateStampLength) return std::nullopt;
  if (stem.size() > kDateStampLength && (static_cast<unsigned char>(stem[kDateStampLength]) & 0xC0) == 0x80)
    return std::nullopt;
  const std::string_view s = stem.substr(0, kDateStampLength);
  // Recording-YYYY-MM-DD-at-HH.MM.SS
  if (s.substr(0, 10) != "Recording-" || s[14] != '-' || s[17] != '-' || s.substr(20, 4) != "-at-" ||
      s[26] != '.' || s[29] != '.')
    return std::nullopt;
  const int year = number_at(s, 10, 4), month = number_at(s, 15, 2), day = number_at(s, 18, 2);
  const int hour = number_at(s, 24, 2), minute = number_at(s, 27, 2), second = number_at(s, 30, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  DateStamp d;
  d.time.tm_year = year - 1900;
  d.time.tm_mon = month - 1;
  d.time.tm_mday = day;
  d.time.tm_hour = hour;
  d.time.tm_min = minute;
  d.time.tm_sec = second;
  d.rest = std::string(stem.substr(kDateStampLength));
  return d;
}

std::optional<std::int64_t> local_time_ms(const std::tm& wanted) {
  std::optional<std::int64_t> best;
  for (int dst : {0, 1}) {
    std::tm t = wanted;
    t.tm_isdst = dst;
    const std::time_t at = std::mktime(&t);
    if (at == std::time_t(-1)) continue;
    std::tm back{};
    if (!localtime_r(&at, &back)) continue;
    // mktime moves a time that does not exist with this offset; only a faithful one counts.
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday ||
        back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
      continue;
    const std::int64_t ms = std::int64_t(at) * 1000;
    if (!best || ms < *best) best = ms;
  }
  return best;
}

fs::path transcript_path(const fs::path& p) {
  return recording::transcript_path(p);
}

std::optional<fs::path> existing_transcript_path(const fs::path& p) {
  fs::path t = transcript_path(p);
  if (!exists_no_follow(t)) return std::nullopt;
  return t;
}

fs::path guide_dir(const fs::path& p) {
  return recording::guide_dir(p);
}

bool looks_like_recording(const fs::path& p) {
  if (auto stem = stem_of(p); stem && date_stamp(*stem)) return true;
  std::error_code ec;
  if (fs::is_regular_file(transcript_path(p), ec)) return true;
  return fs::is_directory(guide_dir(p), ec);
}

bool is_export_of(const fs::path& exported, const fs::path& recording) {
  auto e = stem_of(exported);
  auto r = stem_of(recording);
  if (!e || !r) return false;
  std::string_view cut = *e;
  const std::size_t dash = cut.rfind('-');
  if (dash != std::string_view::npos && is_digits(cut.substr(dash + 1))) cut = cut.substr(0, dash);
  return cut.size() > 7 && ends_with(cut, "-styled") && cut.size() == r->size() + 7 &&
         cut.substr(0, r->size()) == *r;
}

std::vector<fs::path> video_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_video_file(it->path())) out.push_back(it->path());
  }
  return out;
}

fs::path first_free_path(const fs::path& wanted) {
  if (!exists_no_follow(wanted)) return wanted;
  const std::string stem = stem_of(wanted).value_or("");
  const auto ending = ending_of(wanted);
  for (unsigned k = 2;; ++k) {
    std::string name = stem + "-" + std::to_string(k);
    if (ending) name += "." + *ending;
    fs::path candidate = wanted.parent_path() / name;
    if (!exists_no_follow(candidate)) return candidate;
  }
}

std::optional<std::int64_t> unix_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return seconds * 1000 + nanoseconds / 1000000;
}

std::optional<std::int64_t> modified_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace pravik::library
