// Report assembly. The task reads files only: attachment metadata, a recording's transcript and the
// last 256 KiB of at most two log files. It writes nothing and talks to no server.
#include "app/feedback/report.h"

#include <re2/re2.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/placed_file.h"

namespace pravik::feedback {

namespace fs = std::filesystem;

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    bool ok = len && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of a broken sequence so that one fault gives one mark.
      while (i < n && (p[i] & 0xC0) == 0x80 && len) {
        ++i;
        if (--len <= 1) break;
      }
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string utf8_prefix(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool valid_utf8(const std::string& s) {
  return utf8_lossy(s) == s;
}

std::string trim_ws(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string content_type_for(const std::string& path, AttachmentKind kind) {
  const std::string fallback = kind == AttachmentKind::image ? "image/octet-stream" : "video/octet-stream";
  std::string name = path;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "..") return fallback;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fallback;
  const std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return fallback;
  static const std::pair<const char*, const char*> table[] = {
      {"png", "image/png"},  {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"},     {"webp", "image/webp"}, {"heic", "image/heic"},
      {"mp4", "video/mp4"},  {"mov", "video/quicktime"}, {"m4v", "video/x-m4v"}, {"webm", "video/webm"}};
  const std::string e = lower_ascii(ext);
  for (const auto& [k, v] : table)
    if (e == k) return v;
  return fallback;
}

std::variant<Attachment, std::string> attachment_for(const FeedbackFile& file, const ReportSources& sources) {
  std::error_code ec;
  const fs::path path(file.path);
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::string("fileGone");
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return std::string("fileGone");
  const auto limit = file.kind == AttachmentKind::image ? kMaxImageBytes : kMaxVideoBytes;
  if (size > limit) return std::string("attachmentTooBig");
  Attachment a;
  a.kind = file.kind;
  const fs::path last = path.filename();
  const std::string n = last.string();
  a.name = (n.empty() || n == "." || n == "..") ? "attachment" : utf8_lossy(n);
  if (file.kind == AttachmentKind::video && sources.transcript_path) {
    if (auto tp = sources.transcript_path(path)) {
      // Only its start is kept, but white space at its start may be long: a bounded read, and
      // never a wait on a FIFO in the transcript's place.
      if (auto text = read_placed_file(*tp, kMaxTranscriptFileBytes, Links::follow)) {
        std::string t = trim_ws(utf8_lossy(*text));
        if (!t.empty()) a.transcript = utf8_prefix(t, kMaxTranscriptBytes);
      }
    }
  }
  a.content_type = content_type_for(file.path, file.kind);
  a.bytes = size;
  return a;
}

std::optional<std::string> read_log_tail(const fs::path& path) {
  auto file = open_placed_file(path, UINT64_MAX, Links::follow);
  if (!file) return std::nullopt;
  const auto size = file->size();
  const bool cut = size > kLogTailBytes;
  auto bytes = file->read_at(cut ? size - kLogTailBytes : 0, std::size_t(cut ? kLogTailBytes : size));
  if (!bytes) return std::nullopt;
  std::string text = utf8_lossy(*bytes);
  if (cut) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

namespace {

std::string join_lines(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string keep_log_lines(const std::string& text) {
  auto lines = split_lines(text);
  std::size_t from = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
  std::size_t total = 0;
  for (std::size_t i = from; i < lines.size(); ++i) total += lines[i].size() + 1;
  while (lines.size() - from > 1 && total > kLogBytes) total -= lines[from++].size() + 1;
  std::string out = join_lines(lines, from);
  if (out.size() > kLogBytes) {
    std::size_t cut = out.size() - kLogBytes;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    out = out.substr(cut);
  }
  return out;
}

std::string scrub_secrets(const std::string& text) {
  // Header and assignment forms first, then bare token shapes the log may carry on their own.
  static const RE2 auth(
      R"((?i)(authorization|proxy-authorization|x-api-key|api-key|pravik-mac)(\s*[:=]\s*)[^\r\n]*)");
  static const RE2 bearer(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})");
  static const RE2 assign(
      R"((?i)\b([a-z_]*(?:api[_-]?key|token|secret|password|passwd)[a-z_]*)(["']?\s*[:=]\s*["']?)[^\s"',;&]+)");
  static const RE2 shapes(
      R"(\b(?:sk-[A-Za-z0-9_-]{12,}|phc_[A-Za-z0-9]{12,}|gh[pousr]_[A-Za-z0-9]{20,}|AIza[A-Za-z0-9_-]{20,}|xox[abp]-[A-Za-z0-9-]{10,}))");
  std::string out = text;
  RE2::GlobalReplace(&out, auth, "\\1\\2[removed]");
  RE2::GlobalReplace(&out, bearer, "\\1 [removed]");
  RE2::GlobalReplace(&out, assign, "\\1\\2[removed]");
  RE2::GlobalReplace(&out, shapes, "[removed]");
  return out;
}

std::string mask_home(std::string text, const std::optional<std::string>& home) {
  if (!home) return text;
  std::string h = *home;
  while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
  if (h.empty()) return text;
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(h); hit != std::string::npos; hit = text.find(h, at)) {
    out.append(text, at, hit - at);
    out += '~';
    at = hit + h.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string gather_logs(const std::optional<fs::path>& log_dir, const std::optional<std::string>& home) {
  if (!log_dir) return {};
  std::string current = read_log_tail(*log_dir / "pravik.log").value_or("");
  if (split_lines(current).size() < kLogLines) {
    std::error_code ec;
    std::optional<fs::path> older;
    for (fs::directory_iterator it(*log_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!valid_utf8(name) || name.rfind("pravik_", 0) != 0 || name.size() < 11 ||
          name.compare(name.size() - 4, 4, ".log") != 0)
        continue;
      if (!older || *older < it->path()) older = it->path();
    }
    if (older)
      if (auto tail = read_log_tail(*older)) {
        if (current.empty()) {
          current = *tail;
        } else {
          std::string t = *tail;
          while (!t.empty() && t.back() == '\n') t.pop_back();
          current = t + "\n" + current;
        }
      }
  }
  return mask_home(scrub_secrets(keep_log_lines(current)), home);
}

void trim_report(Report& report) {
  while (report_json_len(report) > kReportBytes && !report.logs.empty()) {
    auto lines = split_lines(report.logs);
    std::size_t drop = std::max<std::size_t>(1, lines.size() / 10);
    report.logs = drop >= lines.size() ? std::string() : join_lines(lines, drop);
  }
  while (report_json_len(report) > kReportBytes) {
    Attachment* longest = nullptr;
    for (auto& a : report.attachments)
      if (a.transcript && (!longest || a.transcript->size() >= longest->transcript->size())) longest = &a;
    if (!longest || longest->transcript->empty()) break;
    longest->transcript = utf8_prefix(*longest->transcript, longest->transcript->size() * 3 / 4);
  }
}

std::string os_version_text() {
  std::string name = "Linux";
  std::ifstream in("/etc/os-release");
  std::string line;
  std::string pretty;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      pretty = line.substr(12);
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\''))
        pretty = pretty.substr(1, pretty.size() - 2);
    }
  }
  if (!pretty.empty()) name += " " + utf8_lossy(pretty);
  struct utsname u {};
  if (::uname(&u) == 0) name += std::string(" (") + u.release + ")";
  return name;
}

std::string arch_text() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x86_64";
#endif
}

std::variant<Report, std::string> assemble_report(const std::string& text,
                                                  const std::vector<FeedbackFile>& files,
                                                  const ReportSources& sources) {
  if (files.size() > kMaxAttachments) return std::string("tooManyAttachments");
  Report report;
  for (const auto& f : files) {
    auto a = attachment_for(f, sources);
    if (auto* word = std::get_if<std::string>(&a)) return *word;
    report.attachments.push_back(std::get<Attachment>(std::move(a)));
  }
  report.logs = gather_logs(sources.log_dir, sources.home);
  report.client_id = random_uuid();
  report.app_version = sources.app_version;
  report.os_version = sources.os_version;
  report.arch = arch_text();
  report.text = text;
  trim_report(report);
  return report;
}

}  // namespace pravik::feedback
