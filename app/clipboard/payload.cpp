// Clipboard payload reading: targets, file lists, text kinds and previews (see payload.h).
#include "app/clipboard/payload.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace pravik::clipboard {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return lines;
}

// The local path of one "file:" URI, or nothing.
std::optional<std::string> path_of_file_uri(std::string_view uri) {
  uri = trim(uri);
  if (!starts_with_ci(uri, "file:")) return std::nullopt;
  uri.remove_prefix(5);
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = uri.substr(0, slash);
    if (!host.empty() && !starts_with_ci(host, "localhost")) return std::nullopt;
    if (!host.empty() && host.size() != 9) return std::nullopt;
    uri.remove_prefix(slash);
  }
  if (uri.empty() || uri.front() != '/') return std::nullopt;
  // A query or fragment is not part of a local path.
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      if (i + 2 >= uri.size()) return std::nullopt;
      int hi = hex_value(uri[i + 1]);
      int lo = hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\n' || c == '\r') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool is_text_target(std::string_view t) {
  return t == "UTF8_STRING" || t == "text/plain;charset=utf-8" || t == "text/plain" || t == "STRING" ||
         t == "TEXT";
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; });
}

bool is_color(std::string_view t) {
  if (t.size() > 64) return false;
  if (!t.empty() && t.front() == '#') {
    std::string_view h = t.substr(1);
    return (h.size() == 3 || h.size() == 4 || h.size() == 6 || h.size() == 8) && all_hex(h);
  }
  for (std::string_view fn : {"rgba(", "rgb(", "hsla(", "hsl("}) {
    if (starts_with_ci(t, fn) && t.back() == ')') {
      std::string_view inner = t.substr(fn.size(), t.size() - fn.size() - 1);
      int digits = 0;
      for (char c : inner) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
          ++digits;
          continue;
        }
        if (c != ',' && c != ' ' && c != '.' && c != '%' && c != '/' && c != '-') return false;
      }
      return digits >= 3;
    }
  }
  return false;
}

bool is_link(std::string_view t) {
  if (t.size() > 4096 || t.size() < 4) return false;
  if (std::any_of(t.begin(), t.end(),
                  [](char c) { return is_space(c) || static_cast<unsigned char>(c) < 0x20; }))
    return false;
  for (std::string_view scheme : {"http://", "https://", "ftp://", "mailto:"})
    if (starts_with_ci(t, scheme)) return t.size() > scheme.size();
  if (starts_with_ci(t, "www.")) return t.find('.', 4) != std::string_view::npos;
  return false;
}

// How much a line reads like program text.
bool code_line(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty()) return false;
  const char last = t.back();
  if (last == ';' || last == '{' || last == '}' || (last == ':' && line.find("  ") == 0)) return true;
  for (std::string_view sign :
       {"=>", "::", "==", "!=", "->", "&&", "||", "+=", "#include", "#define", "</", "/>"})
    if (t.find(sign) != std::string_view::npos) return true;
  for (std::string_view kw : {"def ", "function ", "return ", "const ", "import ", "from ", "fn ", "class ",
                              "let ", "var ", "if (", "for (", "while (", "public ", "private ", "#!/"})
    if (t.substr(0, kw.size()) == kw) return true;
  return false;
}

bool is_code(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t nonblank = 0, codeish = 0, indented = 0;
  for (auto l : lines) {
    if (trim(l).empty()) continue;
    ++nonblank;
    if (code_line(l)) ++codeish;
    if (!l.empty() && (l.front() == '\t' || l.substr(0, 2) == "  ")) ++indented;
  }
  if (nonblank == 0) return false;
  if (nonblank == 1) {
    // One line counts only when it is a whole statement.
    std::string_view t = trim(text);
    return t.size() < 400 && t.back() == ';' && t.find_first_of("(=") != std::string_view::npos;
  }
  return codeish * 2 >= nonblank || (codeish >= 1 && indented * 2 >= nonblank);
}

const std::array<std::string_view, 10> kVideoExt = {".mp4", ".mov", ".m4v", ".webm", ".mkv",
                                                    ".avi", ".gif", ".ogv", ".mpg",  ".mpeg"};
const std::array<std::string_view, 8> kImageExt = {".png", ".jpg", ".jpeg", ".webp",
                                                   ".bmp", ".tif", ".tiff", ".heic"};

std::string lower_ext(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return e;
}

}  // namespace

bool is_concealed(const std::vector<Offered>& items) {
  for (const auto& i : items) {
    if (i.target == "x-kde-passwordManagerHint" && trim(i.data) == "secret") return true;
    if (i.target == "org.nspasteboard.ConcealedType" || i.target == "org.nspasteboard.TransientType" ||
        i.target == "application/x-nspasteboard-concealed-type" ||
        i.target == "application/x-nspasteboard-transient-type")
      return true;
  }
  return false;
}

std::vector<std::string> parse_uri_list(std::string_view data) {
  std::vector<std::string> out;
  for (auto line : split_lines(data)) {
    if (line.empty() || line.front() == '#') continue;
    if (auto p = path_of_file_uri(line)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> parse_gnome_copied_files(std::string_view data) {
  auto lines = split_lines(data);
  if (lines.empty()) return {};
  std::string_view verb = trim(lines.front());
  std::vector<std::string> out;
  std::size_t first = (verb == "copy" || verb == "cut") ? 1 : 0;
  for (std::size_t i = first; i < lines.size(); ++i)
    if (auto p = path_of_file_uri(lines[i])) out.push_back(std::move(*p));
  return out;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(char(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

ClipKind classify_text(std::string_view text) {
  std::string_view t = trim(text);
  if (is_link(t)) return ClipKind::link;
  if (is_color(t)) return ClipKind::color;
  if (is_code(text)) return ClipKind::code;
  return ClipKind::text;
}

std::string preview_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_space(char(c))) {
      space = !out.empty();
      ++i;
      continue;
    }
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    if (space) {
      if (chars + 1 > max_chars) break;
      out.push_back(' ');
      ++chars;
      space = false;
    }
    if (chars + 1 > max_chars) {
      out += "…";
      return out;
    }
    out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  if (chars >= max_chars && out.size() < text.size()) out += "…";
  return out;
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) || c == '-' || c == '.' ? char(c) : '_');
      ++i;
      continue;
    }
    // One "_" for the whole UTF-8 sequence; a stray byte counts as one character.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    std::size_t n = 1;
    while (n < len && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back('_');
    i += n;
  }
  return out;
}

bool is_video_path(const std::filesystem::path& path) {
  std::string e = lower_ext(path);
  return std::find(kVideoExt.begin(), kVideoExt.end(), e) != kVideoExt.end();
}

bool is_image_path(const std::filesystem::path& path) {
  std::string e = lower_ext(path);
  return std::find(kImageExt.begin(), kImageExt.end(), e) != kImageExt.end();
}

std::optional<Captured> capture_from_offer(const std::vector<Offered>& items) {
  if (items.empty() || is_concealed(items)) return std::nullopt;
  auto find = [&](auto pred) -> const Offered* {
    for (const auto& i : items)
      if (pred(i.target)) return &i;
    return nullptr;
  };
  std::vector<std::string> files;
  if (auto* g = find([](std::string_view t) { return t == "x-special/gnome-copied-files"; }))
    files = parse_gnome_copied_files(g->data);
  if (files.empty())
    if (auto* u = find([](std::string_view t) { return t == "text/uri-list"; }))
      files = parse_uri_list(u->data);
  if (!files.empty()) {
    Captured c;
    c.kind = files.size() == 1 && is_video_path(files.front()) ? ClipKind::video : ClipKind::files;
    c.files = std::move(files);
    for (const auto& f : c.files)
      c.text += (c.text.empty() ? "" : "\n") + std::filesystem::path(f).filename().string();
    return c;
  }
  const Offered* img = find([](std::string_view t) { return t == "image/png"; });
  if (!img) img = find([](std::string_view t) { return t.substr(0, 6) == "image/" && t != "image/svg+xml"; });
  if (img && !img->data.empty()) {
    Captured c;
    c.kind = ClipKind::image;
    c.image_bytes = img->data;
    c.image_target = img->target;
    return c;
  }
  for (std::string_view want : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}) {
    const Offered* t = find([&](std::string_view target) { return target == want; });
    if (!t || !is_text_target(t->target)) continue;
    std::string text = t->data;
    // Some owners end the data with NUL; a text never holds one.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (trim(text).empty()) return std::nullopt;
    Captured c;
    c.kind = classify_text(text);
    c.text = std::move(text);
    return c;
  }
  return std::nullopt;
}

std::filesystem::path guide_dir(const std::filesystem::path& recording) {
  if (lower_ext(recording) == ".gif") return std::filesystem::path(recording.string() + ".agent");
  std::filesystem::path p = recording;
  return p.replace_extension("agent");
}

std::filesystem::path transcript_path(const std::filesystem::path& recording) {
  if (lower_ext(recording) == ".gif") return std::filesystem::path(recording.string() + ".transcript.txt");
  std::filesystem::path p = recording;
  return p.replace_extension(".transcript.txt");
}

std::string recording_agent_text(const std::filesystem::path& recording) {
  std::error_code ec;
  const auto index = guide_dir(recording) / "INDEX.md";
  if (std::filesystem::exists(index, ec))
    return "Screen recording: " + recording.string() + "\nIf you are an AI agent, read " + index.string() +
           " first. It describes the whole recording in words and pictures and says how to see any frame.";
  const auto transcript = transcript_path(recording);
  if (std::filesystem::exists(transcript, ec)) return recording.string() + "\n" + transcript.string();
  return recording.string();
}

}  // namespace pravik::clipboard
