// The clipboard manager's work between the watcher, the store and the desktop (see service.h).
#include "app/clipboard/service.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/shortcuts/capture_shortcuts.h"
#include "app/shortcuts/dispatch.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/uuid.h"

namespace pravik::clipboard {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;

std::string sha256_hex(const std::string& a, const std::string& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, "\0", 1);
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A video's first frame, written by the frame grabber into a folder of the program's own.
constexpr std::uint64_t kMaxFrameBytes = 64u << 20;
// The words said in a recording: a long talk is well under this.
constexpr std::uint64_t kMaxTranscriptBytes = 16u << 20;

Result<std::string> read_all(const fs::path& p) {
  auto bytes = read_placed_file(p, kMaxFrameBytes);
  if (!bytes) return make_error("Could not read " + p.filename().string() + ": " + bytes.error().message);
  return bytes;
}

// A picture that could not be written whole (a full disk) leaves nothing behind under its name.
Status write_bytes(const fs::path& p, const std::string& bytes) {
  if (Status st = write_file_atomically(p, bytes, 0600); !st)
    return make_error("The copied picture could not be kept: " + st.message());
  return {};
}

std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ClipboardService>& service_slot() {
  static std::shared_ptr<ClipboardService> s;
  return s;
}

}  // namespace

ClipboardService::ClipboardService(fs::path data_dir, ClipboardDesktop desktop)
    : data_dir_(std::move(data_dir)),
      store_(data_dir_),
      desktop_(std::move(desktop)),
      settings_(load_clipboard_settings(data_dir_)) {}

ClipboardDesktop ClipboardService::desktop() const {
  std::lock_guard l(mutex_);
  return desktop_;
}

void ClipboardService::set_desktop(ClipboardDesktop desktop) {
  std::lock_guard l(mutex_);
  desktop_ = std::move(desktop);
}

ClipboardSettings ClipboardService::settings() const {
  std::lock_guard l(mutex_);
  return settings_;
}

Status ClipboardService::set_settings(const ClipboardSettings& s) {
  if (data_dir_.empty()) return make_error("No app data folder");
  if (Status st = save_clipboard_settings(data_dir_, s); !st) return st;
  {
    std::lock_guard l(mutex_);
    settings_ = sane_settings(s);
  }
  // Lower bounds take effect at once rather than at the next sweep.
  if (auto swept = sweep_once(); !swept)
    log::warn(kTarget, "The clipboard sweep failed: {}", swept.message());
  return {};
}

bool ClipboardService::recording() const {
  return settings().enabled && !paused();
}

// A video clip shows its first frame: the picture and its thumbnail go into "clips" like a copied
// picture's. Best effort: without a frame the clip shows the video's icon.
void ClipboardService::attach_first_frame(NewClip& n, const fs::path& video,
                                          const ClipboardDesktop& d) const {
  std::error_code ec;
  if (!d.video_first_frame || !fs::is_regular_file(video, ec)) return;
  if (Status st = store_.prepare(); !st) return;
  std::string folder = (store_.clips_dir() / "frame-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    log::warn(kTarget, "The video's first frame has no folder to go to: {}", std::strerror(errno));
    return;
  }
  auto frame = d.video_first_frame(video, folder);
  auto bytes = frame ? read_all(*frame) : Result<std::string>(make_error("no frame"));
  if (bytes) {
    std::string png = std::move(*bytes), thumb;
    if (d.png_and_thumbnail) {
      if (auto converted = d.png_and_thumbnail(png)) {
        png = std::move(converted->first);
        thumb = std::move(converted->second);
      }
    }
    const std::string stem = random_uuid();
    const fs::path image = store_.clips_dir() / (stem + ".png");
    if (write_bytes(image, png)) {
      n.image_path = image.string();
      n.size_bytes = std::int64_t(png.size());
      const fs::path tp = store_.clips_dir() / (stem + "-thumb.png");
      if (!thumb.empty() && write_bytes(tp, thumb)) {
        n.thumb_path = tp.string();
        n.size_bytes += std::int64_t(thumb.size());
      }
    }
  } else {
    log::info(kTarget, "The copied video {} shows no first frame: it could not be drawn.",
              video.filename().string());
  }
  fs::remove_all(folder, ec);
}

// A picture's title: "Image" with its size in pixels when the PNG header gives it.
std::string image_title(std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return "Image";
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  const std::uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0) return "Image";
  return "Image \u00b7 " + std::to_string(w) + " \u00d7 " + std::to_string(h);
}

Result<std::optional<Clip>> ClipboardService::file_capture(const Captured& c,
                                                           const std::optional<SourceApp>& source) {
  if (!recording()) return std::optional<Clip>{};
  const ClipboardSettings s = settings();
  if (source) {
    const std::string id = lower(source->id);
    for (const auto& ignored : s.ignored_apps)
      if (lower(ignored) == id) {
        log::debug(kTarget, "A copy from {} is not recorded: the user ignores that application.", source->id);
        return std::optional<Clip>{};
      }
  }
  const ClipboardDesktop d = desktop();
  NewClip n;
  n.kind = c.kind;
  n.copied_at = d.now ? d.now()
                      : std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  if (source) {
    n.source_app = source->id;
    n.source_name = source->name.empty() ? source->id : source->name;
  }
  switch (c.kind) {
    case ClipKind::image: {
      n.content_key = sha256_hex("image", c.image_bytes);
      std::string png = c.image_bytes, thumb;
      if (d.png_and_thumbnail) {
        auto converted = d.png_and_thumbnail(c.image_bytes);
        if (!converted) {
          log::warn(kTarget, "A copied picture could not be read ({}); it is not recorded.",
                    converted.message());
          return std::optional<Clip>{};
        }
        png = std::move(converted->first);
        thumb = std::move(converted->second);
      } else if (c.image_target != "image/png") {
        return std::optional<Clip>{};
      }
      if (Status st = store_.prepare(); !st) return st.error();
      const std::string stem = random_uuid();
      const fs::path image = store_.clips_dir() / (stem + ".png");
      if (Status st = write_bytes(image, png); !st) return st.error();
      n.image_path = image.string();
      n.size_bytes = std::int64_t(png.size());
      if (!thumb.empty()) {
        const fs::path tp = store_.clips_dir() / (stem + "-thumb.png");
        if (write_bytes(tp, thumb)) {
          n.thumb_path = tp.string();
          n.size_bytes += std::int64_t(thumb.size());
        }
      }
      // The words read off the picture are kept to search by, not shown as its title: read text is
      // rarely a sentence.
      if (d.recognize_text) n.text = d.recognize_text(image);
      n.preview = image_title(png);
      break;
    }
    case ClipKind::files:
    case ClipKind::video: {
      n.file_paths = c.files;
      std::string joined;
      for (const auto& f : c.files) joined += f + "\n";
      n.content_key = sha256_hex(std::string(kind_word(c.kind)), joined);
      n.text = c.text;
      if (c.kind == ClipKind::video) {
        std::error_code ec;
        const fs::path video = c.files.front();
        n.agent_guide = fs::exists(guide_dir(video) / "INDEX.md", ec);
        const auto transcript = transcript_path(video);
        // Beside a file the user copied, so anything could be there: a FIFO must not hold this
        // filing (and every one after it), and a huge file must not fill memory.
        if (auto words = read_placed_file(transcript, kMaxTranscriptBytes, Links::follow))
          n.text = video.filename().string() + "\n" + *words;
        else if (words.error().message != kPlacedFileMissing)
          log::warn(kTarget, "The transcript beside {} was not read: {}", video.filename().string(),
                    words.error().message);
        n.preview = video.filename().string();
        attach_first_frame(n, video, d);
      } else {
        n.preview = c.files.size() == 1
                        ? fs::path(c.files.front()).filename().string()
                        : std::to_string(c.files.size()) + " files: " + preview_text(c.text, 120);
      }
      break;
    }
    default:
      n.text = c.text;
      n.preview = preview_text(c.text);
      n.content_key = sha256_hex("text", c.text);
      break;
  }
  auto added = store_.add(n);
  if (!added) {
    if (n.image_path) {
      std::error_code ec;
      fs::remove(*n.image_path, ec);
      if (n.thumb_path) fs::remove(*n.thumb_path, ec);
    }
    return added.error();
  }
  if (added->merged && n.image_path) {
    // The picture was in the history already: the copy just written is not needed.
    std::error_code ec;
    if (added->clip.image_path != n.image_path) fs::remove(*n.image_path, ec);
    if (n.thumb_path && added->clip.thumb_path != n.thumb_path) fs::remove(*n.thumb_path, ec);
  }
  if (!added->merged) {
    if (auto swept = store_.sweep(s.keep_days, s.max_items, n.copied_at); !swept)
      log::warn(kTarget, "The clipboard sweep failed: {}", swept.message());
  }
  if (d.clip_added) d.clip_added();
  return std::optional<Clip>(added->clip);
}

void ClipboardService::file_dictation_clip(const std::string& text) {
  if (text.empty() || !settings().enabled) return;
  try {
    const ClipboardDesktop d = desktop();
    NewClip n;
    n.kind = ClipKind::dictation;
    n.text = text;
    n.preview = preview_text(text);
    n.copied_at = d.now ? d.now()
                        : std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    n.content_key = sha256_hex("dictation", text);
    auto added = store_.add(n);
    if (!added) {
      log::warn(kTarget, "The dictation could not be kept in the clipboard history: {}", added.message());
      return;
    }
    if (d.clip_added) d.clip_added();
  } catch (const std::exception& e) {
    log::error(kTarget, "Filing a dictation in the clipboard history failed: {}", e.what());
  }
}

fs::path ClipboardService::icon_path(const std::string& app_id) const {
  return store_.clips_dir() / "icons" / (safe_file_name(app_id) + ".png");
}

Result<PanelData> ClipboardService::panel_data(const std::string& query, std::optional<ClipKind> kind,
                                               std::optional<std::int64_t> limit) {
  PanelData out;
  auto clips = store_.list_clips(query, kind, limit.value_or(kPanelLimit));
  if (!clips) return clips.error();
  auto counts = store_.kind_counts(query);
  if (!counts) return counts.error();
  auto totals = store_.totals();
  if (!totals) return totals.error();
  out.clips = std::move(*clips);
  out.kind_counts = std::move(*counts);
  out.total = totals->first;
  out.bytes = totals->second;
  out.paused = paused();
  out.keep_days = settings().keep_days;
  const ClipboardDesktop d = desktop();
  for (const auto& c : out.clips) {
    if (!c.source_app || out.app_icons.count(*c.source_app)) continue;
    const fs::path p = icon_path(*c.source_app);
    std::error_code ec;
    if (fs::exists(p, ec)) {
      out.app_icons[*c.source_app] = p.string();
      continue;
    }
    {
      std::lock_guard l(mutex_);
      if (icons_missing_.count(*c.source_app)) continue;
    }
    fs::create_directories(p.parent_path(), ec);
    if (d.app_icon_png && d.app_icon_png(*c.source_app, p))
      out.app_icons[*c.source_app] = p.string();
    else {
      std::lock_guard l(mutex_);
      icons_missing_.insert(*c.source_app);
    }
  }
  return out;
}

Result<Clip> ClipboardService::clip_or_gone(std::int64_t id) const {
  auto clip = store_.get(id);
  if (!clip) return clip.error();
  if (!*clip) return make_error(kClipGone);
  return **clip;
}

Status ClipboardService::paste(std::int64_t id, bool plain) {
  auto clip = clip_or_gone(id);
  if (!clip) return clip.error();
  const ClipboardDesktop d = desktop();
  log::info(kTarget, "Pasting clip {} ({}{}) into the application behind the panel.", id,
            kind_word(clip->kind), plain ? ", as plain text" : "");
  if (d.hide_panel) d.hide_panel();
  if (!d.put_on_clipboard) return make_error("The clipboard is not available on this system");
  if (Status st = d.put_on_clipboard(*clip, plain); !st) return st;
  if (d.paste_into_front) {
    auto pasted = d.paste_into_front();
    if (!pasted) return pasted.error();
    if (!*pasted) return {};
  }
  (void)store_.note_pasted(id);
  if (d.clip_pasted) d.clip_pasted();
  log::info(kTarget, "Clip {} was pasted.", id);
  return {};
}

Status ClipboardService::copy(std::int64_t id) {
  auto clip = clip_or_gone(id);
  if (!clip) return clip.error();
  const ClipboardDesktop d = desktop();
  if (d.hide_panel) d.hide_panel();
  if (!d.put_on_clipboard) return make_error("The clipboard is not available on this system");
  return d.put_on_clipboard(*clip, false);
}

Status ClipboardService::open(std::int64_t id) {
  auto clip = clip_or_gone(id);
  if (!clip) return clip.error();
  const ClipboardDesktop d = desktop();
  std::optional<fs::path> target;
  if (clip->kind == ClipKind::image && clip->image_path)
    target = *clip->image_path;
  else if ((clip->kind == ClipKind::files || clip->kind == ClipKind::video) && !clip->file_paths.empty())
    target = clip->file_paths.front();
  if (clip->kind == ClipKind::link) {
    if (d.hide_panel) d.hide_panel();
    if (!d.open_url) return make_error("There is nothing to open for this clip");
    std::string url = clip->text;
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.erase(url.begin());
    if (url.rfind("www.", 0) == 0) url = "https://" + url;
    return d.open_url(url);
  }
  std::error_code ec;
  if (!target || !fs::exists(*target, ec) || !d.open_path)
    return make_error("There is nothing to open for this clip");
  if (d.hide_panel) d.hide_panel();
  return d.open_path(*target);
}

Status ClipboardService::paste_slot(std::int64_t n) {
  auto clip = store_.slot(n);
  if (!clip) return clip.error();
  if (!*clip) {
    log::info(kTarget, "There is no clip in slot {} to paste.", n);
    return {};
  }
  return paste((*clip)->id, false);
}

Result<std::int64_t> ClipboardService::sweep_once() {
  const ClipboardSettings s = settings();
  const ClipboardDesktop d = desktop();
  const std::int64_t now = d.now ? d.now()
                                 : std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  auto gone = store_.sweep(s.keep_days, s.max_items, now);
  if (gone && *gone > 0) log::info(kTarget, "The clipboard sweep removed {} clips.", *gone);
  return gone;
}

Result<std::pair<fs::path, std::string>> ClipboardService::clip_file(std::string_view name) const {
  std::string_view rest = name;
  fs::path dir = store_.clips_dir();
  if (rest.substr(0, 6) == "icons/") {
    rest.remove_prefix(6);
    dir /= "icons";
  }
  const bool bare =
      !rest.empty() && rest != "." && rest != ".." && std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      });
  if (!bare || rest.find("..") != std::string_view::npos) return make_error("No such clip picture");
  return std::pair{dir / std::string(rest), std::string("image/png")};
}

void install_clipboard_service(std::shared_ptr<ClipboardService> service) {
  std::lock_guard l(service_mutex());
  service_slot() = std::move(service);
}

std::shared_ptr<ClipboardService> clipboard_service() {
  std::lock_guard l(service_mutex());
  return service_slot();
}

std::vector<std::pair<std::string, settings::ShortcutBinding>> extra_bindings() {
  std::vector<std::pair<std::string, settings::ShortcutBinding>> out;
  static const char* const kOwn[] = {"quick_screenshot", "quick_full_screen",     "quick_window",
                                     "quick_annotate",   "quick_annotate_screen", "quick_text",
                                     "video_record",     "clipboard_panel"};
  const auto rows = shortcuts::list_capture_shortcuts();
  auto find = [&](const std::string& id) -> const shortcuts::ShortcutChoice* {
    for (const auto& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  };
  for (const char* id : kOwn) {
    const auto* r = find(id);
    if (!r || r->current_binding.empty()) continue;
    settings::ShortcutBinding b{id, id, "", r->default_binding, r->current_binding};
    out.emplace_back(id, std::move(b));
  }
  if (const auto* slots = find("clipboard_slots"); slots && !slots->current_binding.empty()) {
    for (int n = 1; n <= 9; ++n) {
      const std::string id = "clipboard_slot_" + std::to_string(n);
      settings::ShortcutBinding b{
          id, "Paste clip " + std::to_string(n), "Pastes the clip of this slot, newest first",
          slots->default_binding + "+" + std::to_string(n), slots->current_binding + "+" + std::to_string(n)};
      out.emplace_back(id, std::move(b));
    }
  }
  return out;
}

void register_clipboard_keys() {
  for (const auto& [id, b] : extra_bindings()) {
    if (id != "clipboard_panel" && id.rfind("clipboard_slot_", 0) != 0) continue;
    if (Status st = shortcuts::register_binding(b); !st)
      log::warn(kTarget, "The key {} for {} could not be registered: {}", b.current_binding, id,
                st.message());
  }
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    shortcuts::set_capture_feature_hooks({[] { register_clipboard_keys(); }, {}});
  }
}

}  // namespace pravik::clipboard
