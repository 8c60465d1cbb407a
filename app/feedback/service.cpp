// The feedback service: the outbox and its one lock, the progress list, the sender and the command
// bodies. No lock is held across a network request, the reading of a part or a wait; results are
// applied by finding the item again, so a result for an item that went meanwhile is dropped.
#include "app/feedback/service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "app/models/digest.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/placed_file.h"

namespace pravik::feedback {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kTarget = log::app_target<"brindlewave::feedback">;
constexpr std::int64_t kAgeLimitMs = 604'800'000;
constexpr std::size_t kMaxReports = 50;
constexpr std::size_t kMaxAnswers = 50;
constexpr std::size_t kMaxFinished = 20;
constexpr std::int64_t kIdleMinMs = 1000;
constexpr std::int64_t kIdleMaxMs = 3'600'000;
// 50 reports of about 512,000 bytes and 50 answers: an outbox larger than this was not written here.
constexpr std::uint64_t kMaxOutboxBytes = 64ull << 20;

Json opt(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

bool upload_going(const Upload& u) {
  return !u.complete && !u.dropped;
}

std::uint32_t bump(std::uint32_t tries) {
  return tries == UINT32_MAX ? tries : tries + 1;
}

std::int64_t offline_wait(std::uint32_t tries_before) {
  const std::int64_t wait = 2000LL << std::min<std::uint32_t>(tries_before, 20);
  return std::min<std::int64_t>(wait, 300'000);
}

std::int64_t failure_wait(std::uint32_t tries_before, const SendFailure& f) {
  if (auto* r = std::get_if<RateLimited>(&f))
    return r->wait_ms ? std::clamp<std::int64_t>(*r->wait_ms, 60'000, 90'000'000) : 3'600'000;
  return offline_wait(tries_before);
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Parts of an upload, rounded up without overflowing for sizes a damaged file may hold.
std::uint64_t part_count(std::uint64_t bytes, std::uint64_t part_size) {
  return bytes / part_size + (bytes % part_size != 0 ? 1 : 0);
}

Pending* find_report(Outbox& o, const std::string& local_id) {
  for (auto& p : o.reports)
    if (p.id == local_id) return &p;
  return nullptr;
}

// Unicode scalar values; the text is UTF-8 from the page.
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Trims Unicode white space at both ends (ASCII and the common wide spaces).
std::string trim_unicode(const std::string& s) {
  static const char* wide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                               "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                               "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::size_t b = 0, e = s.size();
  auto ws_at = [&](std::size_t i, bool back) -> std::size_t {
    if (back) {
      if (i == 0) return 0;
      char c = s[i - 1];
      if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
      for (const char* w : wide) {
        std::size_t n = std::strlen(w);
        if (i >= n && s.compare(i - n, n, w) == 0) return n;
      }
      return 0;
    }
    if (i >= s.size()) return 0;
    char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const char* w : wide) {
      std::size_t n = std::strlen(w);
      if (s.compare(i, n, w) == 0) return n;
    }
    return 0;
  };
  while (b < e)
    if (auto n = ws_at(b, false))
      b += n;
    else
      break;
  while (e > b)
    if (auto n = ws_at(e, true))
      e -= n;
    else
      break;
  return s.substr(b, e - b);
}

// The real absolute form, links followed, or the path as given when that fails. The app's own data
// folder is where its screenshots and recordings live; on this system it sits under "~/.local", so
// only the components below it are looked at for a file inside it.
bool in_hidden_place(const std::string& path, const std::optional<fs::path>& data_dir) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) real = fs::path(path);
  fs::path rest = real;
  if (data_dir) {
    fs::path root = fs::weakly_canonical(*data_dir, ec);
    if (ec) root = *data_dir;
    auto mismatch = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (mismatch.first == root.end()) {
      rest.clear();
      for (auto it = mismatch.second; it != real.end(); ++it) rest /= *it;
    }
  }
  for (const auto& part : rest) {
    const std::string s = part.string();
    if (!s.empty() && s[0] == '.') return true;
  }
  return false;
}

// What the send command checks of a file before it keeps a report, checked again before any of the
// file goes: the outbox is a file another program could have written, so a kept report is trusted
// no more than the page. None when the file may go.
std::optional<std::string> refusal_for(const std::string& path, const Attachment& a,
                                       const std::optional<fs::path>& data_dir) {
  const std::string type = content_type_for(path, a.kind);
  if (type.size() >= 13 && type.compare(type.size() - 13, 13, "/octet-stream") == 0)
    return "a file of a type that is not sent";
  if (type != a.content_type) return "a file that is not the one attached";
  if (in_hidden_place(path, data_dir)) return "a file in a hidden place";
  const std::string n = fs::path(path).filename().string();
  if (a.name != ((n.empty() || n == "." || n == "..") ? "attachment" : utf8_lossy(n)))
    return "a file that is not the one attached";
  if (a.bytes > (a.kind == AttachmentKind::image ? kMaxImageBytes : kMaxVideoBytes)) return "a file too big";
  return std::nullopt;
}

// The folder of a report's own copies of its files, inside the data folder; none for an id that is
// no plain token (the outbox is a file another program could write).
std::optional<fs::path> kept_copies_dir(const std::optional<fs::path>& data_dir,
                                        const std::string& local_id) {
  if (!data_dir || !is_safe_id(local_id)) return std::nullopt;
  return *data_dir / kKeptFilesFolder / local_id;
}

// Copies `source` to `target` (a new file of the program's, 0600), answering the copy's SHA-256;
// the copy must have `bytes` bytes, as the report says.
Result<std::string> copy_with_hash(const fs::path& source, const fs::path& target, std::uint64_t bytes) {
  auto in = open_placed_file(source, bytes, Links::follow);
  if (!in) return make_error(in.message());
  if (in->size() != bytes) return make_error("it changed while it was attached");
  const fs::path part = target.string() + ".part";
  ::unlink(part.c_str());
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return make_error(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::string why = "could not start a digest";
  std::vector<char> piece(1 << 16);
  std::uint64_t done = 0;
  while (ok) {
    const ssize_t n = ::read(in->fd(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      why = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    done += std::uint64_t(n);
    if (done > bytes) {
      ok = false;
      why = "it changed while it was attached";
      break;
    }
    EVP_DigestUpdate(ctx.get(), piece.data(), std::size_t(n));
    for (ssize_t at = 0; ok && at < n;) {
      const ssize_t w = ::write(out, piece.data() + at, std::size_t(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        why = std::strerror(errno);
      } else {
        at += w;
      }
    }
  }
  if (ok && done != bytes) {
    ok = false;
    why = "it changed while it was attached";
  }
  if (ok && ::fsync(out) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  ::close(out);
  if (ok && ::rename(part.c_str(), target.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(part.c_str());
    return make_error(why);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out_hex;
  for (unsigned i = 0; i < len; ++i) {
    out_hex.push_back(hex[md[i] >> 4]);
    out_hex.push_back(hex[md[i] & 15]);
  }
  return out_hex;
}

// Whether the program's own copy of file `index` is there, the report's size, and hashes as kept.
std::optional<std::string> kept_copy_refusal(const Pending& p, std::size_t index,
                                             const std::optional<fs::path>& data_dir) {
  auto dir = kept_copies_dir(data_dir, p.id);
  if (!dir) return "a report with no copies of its own";
  if (index >= p.kept_sha256.size() || !models::is_lower_hex(p.kept_sha256[index], 64))
    return "a file the program did not keep itself";
  const fs::path copy = *dir / std::to_string(index);
  auto file = open_placed_file(copy, UINT64_MAX, Links::refuse);
  if (!file || file->size() != p.report.attachments[index].bytes) return "a file that is not the one kept";
  auto hash = models::sha256_file(copy);
  if (!hash || *hash != p.kept_sha256[index]) return "a file that is not the one kept";
  return std::nullopt;
}

std::optional<std::string> kept_report_refusal(const Pending& p, const std::optional<fs::path>& data_dir) {
  if (p.files.size() != p.report.attachments.size())
    return "a list of files that does not fit its attachments";
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    if (auto why = refusal_for(p.files[i], p.report.attachments[i], data_dir)) return why;
    // With a data folder the outbox is on disk: only the copies the program kept there may go.
    if (data_dir)
      if (auto why = kept_copy_refusal(p, i, data_dir)) return why;
  }
  return std::nullopt;
}

// The file whose bytes go up for attachment `index`: the program's own copy when the outbox is kept
// on disk, the attached file itself when it lives in memory only.
std::optional<fs::path> file_to_send(const Pending& p, std::size_t index,
                                     const std::optional<fs::path>& data_dir) {
  if (!data_dir) return index < p.files.size() ? std::optional<fs::path>(p.files[index]) : std::nullopt;
  auto dir = kept_copies_dir(data_dir, p.id);
  if (!dir) return std::nullopt;
  return *dir / std::to_string(index);
}

}  // namespace

FeedbackState state_of(const Pending& p) {
  if (p.refused) return FeedbackState::refused;
  if (!p.accepted) return FeedbackState::waiting;
  for (const auto& u : p.accepted->uploads)
    if (upload_going(u)) return FeedbackState::sending;
  return FeedbackState::done;
}

FeedbackItem feedback_item_for(const Pending& p, std::uint64_t live_bytes) {
  FeedbackItem item;
  item.local_id = p.id;
  if (p.accepted) {
    item.report_id = p.accepted->report_id;
    item.question = p.accepted->question;
  }
  item.state = state_of(p);
  std::optional<std::size_t> going;
  if (p.accepted && !p.refused)
    for (std::size_t i = 0; i < p.accepted->uploads.size(); ++i)
      if (upload_going(p.accepted->uploads[i])) {
        going = i;
        break;
      }
  for (std::size_t i = 0; i < p.report.attachments.size(); ++i) {
    const auto& a = p.report.attachments[i];
    FeedbackFileProgress f{a.name, a.kind, 0, a.bytes, FeedbackFileState::waiting};
    if (p.accepted && i < p.accepted->uploads.size()) {
      const auto& u = p.accepted->uploads[i];
      const std::uint64_t taken = u.part_size && u.etags.size() > UINT64_MAX / u.part_size
                                      ? UINT64_MAX
                                      : u.etags.size() * u.part_size;
      if (u.dropped) {
        f.state = FeedbackFileState::dropped;
        f.sent_bytes = u.complete ? u.bytes : std::min(taken, u.bytes);
      } else if (u.complete) {
        f.state = FeedbackFileState::done;
        f.sent_bytes = u.bytes;
      } else if (going == i) {
        f.state = FeedbackFileState::sending;
        f.sent_bytes = std::min(taken > UINT64_MAX - live_bytes ? UINT64_MAX : taken + live_bytes, u.bytes);
      } else {
        f.sent_bytes = std::min(taken, u.bytes);
      }
    }
    item.files.push_back(std::move(f));
  }
  return item;
}

Json to_page(const FeedbackItem& item) {
  return commands::event_payload(item);
}

Json to_page(const std::vector<FeedbackItem>& items) {
  return commands::event_payload(FeedbackProgress{items});
}

Json to_page(const FeedbackSent& s) {
  return {{"localId", s.local_id},
          {"sent", s.sent},
          {"reportId", opt(s.report_id)},
          {"question", opt(s.question)}};
}

void note_failed_try(Pending& p, const SendFailure& f, std::int64_t now_ms) {
  if (auto* r = std::get_if<Refused>(&f)) {
    p.refused = r->reason;
    return;
  }
  const auto before = p.tries;
  p.tries = bump(p.tries);
  p.next_try_ms = add_sat(std::max<std::int64_t>(now_ms, 0), failure_wait(before, f));
}

void note_failed_answer(Answer& a, const SendFailure& f, std::int64_t now_ms) {
  const auto before = a.tries;
  a.tries = bump(a.tries);
  a.next_try_ms = add_sat(std::max<std::int64_t>(now_ms, 0), failure_wait(before, f));
}

FeedbackService::FeedbackService(FeedbackEnv env) : env_(std::move(env)) {
  if (!env_.now_ms)
    env_.now_ms = [] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      return std::max<std::int64_t>(ms, 0);
    };
}

FeedbackService::~FeedbackService() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  sender_.wait();
}

std::optional<fs::path> FeedbackService::outbox_path() const {
  if (!env_.data_dir) return std::nullopt;
  return *env_.data_dir / "brindlewave-feedback.json";
}

void FeedbackService::load_locked() {
  if (outbox_) return;
  outbox_ = Outbox{};
  auto path = outbox_path();
  if (!path) return;
  // The outbox is read at start-up by the sender: a FIFO, a device or a huge file in its place is
  // refused at once and set aside like a damaged one.
  auto text = read_placed_file(*path, kMaxOutboxBytes);
  if (!text && text.message() == kPlacedFileMissing) return;
  auto parsed = text ? parse_outbox(*text) : Result<Outbox>(text.error());
  if (parsed) {
    outbox_ = std::move(parsed.value());
    return;
  }
  log::error(kTarget, "Feedback: the outbox couldn't be read: {}", parsed.message());
  // The damaged file is kept beside the new one, so that what it held is not lost to the next write.
  damaged_ = true;
  set_damaged_aside();
}

bool FeedbackService::set_damaged_aside() {
  auto path = outbox_path();
  std::error_code ec;
  fs::path aside = *path;
  aside += ".damaged-" + std::to_string(now());
  fs::rename(*path, aside, ec);
  if (ec && fs::exists(*path)) {
    log::error(kTarget,
               "Feedback: the unreadable outbox couldn't be set aside, so it is not written over: {}",
               ec.message());
    return false;
  }
  if (!ec)
    log::warn(kTarget, "Feedback: the unreadable outbox was set aside as {}.", aside.filename().string());
  damaged_ = false;
  return true;
}

Status FeedbackService::save_locked() {
  auto path = outbox_path();
  if (!path) {
    log::warn(kTarget, "Feedback: nowhere to keep the outbox");
    return make_error("there is no data folder to keep it in");
  }
  if (damaged_ && !set_damaged_aside()) return make_error("the unreadable outbox is in the way");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    log::error(kTarget, "Feedback: couldn't keep the outbox: {}", ec.message());
    return make_error(ec.message());
  }
  if (auto st = write_file_atomically(*path, outbox_text(*outbox_), 0600); !st) {
    log::error(kTarget, "Feedback: couldn't keep the outbox: {}", st.message());
    return st;
  }
  return {};
}

std::vector<FeedbackItem> FeedbackService::feedback_items() {
  std::vector<FeedbackItem> items;
  {
    std::lock_guard lock(finished_mutex_);
    items = finished_;
  }
  auto kept = with_outbox([](Outbox& o) { return o.reports; });
  for (const auto& p : kept) {
    std::uint64_t live = 0;
    {
      std::lock_guard lock(live_mutex_);
      if (auto it = live_bytes_.find(p.id); it != live_bytes_.end()) live = it->second;
    }
    items.push_back(feedback_item_for(p, live));
  }
  return items;
}

void FeedbackService::emit_feedback_progress() {
  if (env_.emit_progress) env_.emit_progress(FeedbackProgress{feedback_items()});
}

void FeedbackService::sweep_kept_copies() {
  if (!env_.data_dir) return;
  std::lock_guard copies(copies_mutex_);
  const auto ids = with_outbox([](Outbox& o) {
    std::set<std::string> kept;
    for (const auto& p : o.reports) kept.insert(p.id);
    return kept;
  });
  std::error_code ec;
  const fs::path folder = *env_.data_dir / kKeptFilesFolder;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!ids.count(it->path().filename().string())) gone.push_back(it->path());
  for (const auto& g : gone) {
    std::error_code rm;
    fs::remove_all(g, rm);
    if (rm)
      log::warn(kTarget, "Feedback: the copies of a finished report could not be removed: {}", rm.message());
  }
}

void FeedbackService::tidy_outbox() {
  const auto t = now();
  auto moved = with_outbox([&](Outbox& o) {
    std::erase_if(o.reports, [&](const Pending& p) { return p.created_ms < t - kAgeLimitMs; });
    if (o.reports.size() > kMaxReports) o.reports.erase(o.reports.begin(), o.reports.end() - kMaxReports);
    if (o.answers.size() > kMaxAnswers) o.answers.erase(o.answers.begin(), o.answers.end() - kMaxAnswers);
    std::vector<Pending> out, keep;
    for (auto& p : o.reports) {
      const auto s = state_of(p);
      (s == FeedbackState::refused || s == FeedbackState::done ? out : keep).push_back(std::move(p));
    }
    o.reports = std::move(keep);
    return out;
  });
  sweep_kept_copies();
  if (moved.empty()) return;
  std::lock_guard lock(finished_mutex_);
  for (const auto& p : moved) {
    log::info(kTarget, "Feedback: {} is all sent",
              p.accepted ? p.accepted->report_id : std::string("a report"));
    finished_.push_back(feedback_item_for(p, 0));
  }
  if (finished_.size() > kMaxFinished) finished_.erase(finished_.begin(), finished_.end() - kMaxFinished);
}

std::variant<Accepted, SendFailure> FeedbackService::send_report(const std::string& local_id) {
  auto copy = with_outbox([&](Outbox& o) -> std::optional<Pending> {
    if (auto* p = find_report(o, local_id)) return *p;
    return std::nullopt;
  });
  if (!copy) return SendFailure{Offline{"the report is no longer kept"}};
  if (auto why = kept_report_refusal(*copy, env_.data_dir)) {
    log::warn(kTarget, "Feedback: a kept report names {}, so it is not sent", *why);
    with_outbox([&](Outbox& o) {
      if (Pending* p = find_report(o, local_id)) p->refused = "unreadable";
    });
    return SendFailure{Refused{"unreadable"}};
  }
  std::variant<Accepted, SendFailure> outcome = SendFailure{Offline{"this computer has no id yet"}};
  const auto id = env_.machine_id ? env_.machine_id() : std::nullopt;
  if (id) {
    Call call{
        "POST", url("/v1/feedback"), "application/json", report_text(copy->report), std::chrono::seconds(30),
        {}};
    auto r = send_request(call, *id, now(), true);
    if (auto* f = std::get_if<SendFailure>(&r)) {
      outcome = *f;
    } else {
      auto reply = parse_report_reply(std::get<Success>(r).body);
      if (!reply) {
        outcome = SendFailure{Offline{"unreadable reply: " + reply.message()}};
      } else {
        Accepted a;
        a.report_id = reply->report_id;
        a.question = reply->question;
        for (std::size_t i = 0; i < copy->report.attachments.size(); ++i) {
          Upload u;
          u.bytes = copy->report.attachments[i].bytes;
          if (i < reply->uploads.size()) {
            u.attachment_id = reply->uploads[i].first;
            u.part_size = reply->uploads[i].second;
          } else {
            u.dropped = "no upload from the server";
          }
          a.uploads.push_back(std::move(u));
        }
        outcome = std::move(a);
      }
    }
  }
  with_outbox([&](Outbox& o) {
    Pending* p = find_report(o, local_id);
    if (!p) return;
    if (auto* a = std::get_if<Accepted>(&outcome)) {
      p->accepted = *a;
      p->tries = 0;
      p->next_try_ms = 0;
      log::info(kTarget, "Feedback: report sent");
      return;
    }
    const auto& f = std::get<SendFailure>(outcome);
    note_failed_try(*p, f, now());
    if (auto* r = std::get_if<Refused>(&f))
      log::warn(kTarget, "Feedback: the server refused a report: {}", r->reason);
    else
      log::warn(kTarget, "Feedback: report kept to send later");
  });
  return outcome;
}

namespace {

Result<std::string> read_part(const std::string& path, std::uint64_t part_size, std::uint64_t bytes,
                              std::uint64_t n) {
  if (n < 1 || part_size == 0 || bytes == 0 || n > part_count(bytes, part_size))
    return make_error("no such part");
  // A link is followed, as when the file was attached; anything but a regular file is refused
  // without waiting, and the size is the one of the file read.
  auto file = open_placed_file(path, UINT64_MAX, Links::follow);
  if (!file) return make_error("can't open: " + file.message());
  const auto size = file->size();
  if (size != bytes)
    return make_error("the file is now " + std::to_string(size) + " bytes, was " + std::to_string(bytes));
  const std::uint64_t offset = (n - 1) * part_size;
  const std::uint64_t len = std::min(bytes - offset, part_size);
  return file->read_at(offset, std::size_t(len));
}

}  // namespace

void FeedbackService::send_upload_step(const std::string& local_id, std::size_t index, std::uint64_t part) {
  struct Copy {
    std::string report_id;
    Upload upload;
    std::string path;
    Attachment attachment;
    Pending report;
  };
  auto copy = with_outbox([&](Outbox& o) -> std::optional<Copy> {
    Pending* p = find_report(o, local_id);
    if (!p) return std::nullopt;
    if (!p->accepted || index >= p->accepted->uploads.size() || index >= p->files.size() ||
        index >= p->report.attachments.size()) {
      p->refused = "unreadable";
      return std::nullopt;
    }
    return Copy{p->accepted->report_id, p->accepted->uploads[index], p->files[index],
                p->report.attachments[index], *p};
  });
  if (!copy) return;
  const auto send_path = file_to_send(copy->report, index, env_.data_dir);
  if (part) {
    auto why = refusal_for(copy->path, copy->attachment, env_.data_dir);
    const std::string checked = local_id + "/" + std::to_string(index);
    if (!why && env_.data_dir) {
      bool seen = false;
      {
        std::lock_guard lock(live_mutex_);
        seen = checked_copies_.count(checked) > 0;
      }
      if (!seen) {
        why = kept_copy_refusal(copy->report, index, env_.data_dir);
        std::lock_guard lock(live_mutex_);
        if (!why) checked_copies_.insert(checked);
      }
    }
    if (!why && !send_path) why = "a file the program did not keep itself";
    if (why) {
      log::warn(kTarget, "Feedback: an attachment is {}, so it is not sent", *why);
      with_outbox([&](Outbox& o) {
        Pending* p = find_report(o, local_id);
        if (p && p->accepted && index < p->accepted->uploads.size())
          p->accepted->uploads[index].dropped = "not sent: " + *why;
      });
      return;
    }
  }
  const auto id = env_.machine_id ? env_.machine_id() : std::nullopt;
  if (!id) {
    with_outbox([&](Outbox& o) {
      if (Pending* p = find_report(o, local_id)) note_failed_try(*p, Offline{"no id"}, now());
    });
    return;
  }
  // Ids the server gave go into the path only as plain tokens; any other is refused on this side.
  std::variant<Success, SendFailure> r = SendFailure{Refused{"the server gave an id that can't be used"}};
  if (is_safe_id(copy->report_id) && is_safe_id(copy->upload.attachment_id)) {
    const std::string base = "/v1/feedback/" + encode_segment(copy->report_id) + "/attachments/" +
                             encode_segment(copy->upload.attachment_id);
    if (part) {
      auto bytes = read_part(send_path->string(), copy->upload.part_size, copy->upload.bytes, part);
      if (!bytes) {
        log::warn(kTarget, "Feedback: an attachment can't be read, so it is not sent: {}", bytes.message());
        with_outbox([&](Outbox& o) {
          Pending* p = find_report(o, local_id);
          if (p && p->accepted && index < p->accepted->uploads.size())
            p->accepted->uploads[index].dropped = bytes.message();
        });
        return;
      }
      auto last_emit = std::chrono::steady_clock::time_point{};
      bool first = true;
      Call call{"PUT",
                url(base + "/parts/" + std::to_string(part)),
                "application/octet-stream",
                std::move(bytes.value()),
                std::chrono::seconds(300),
                {}};
      call.on_sent = [&](std::uint64_t sent) {
        {
          std::lock_guard lock(live_mutex_);
          live_bytes_[local_id] = sent;
        }
        const auto t = std::chrono::steady_clock::now();
        if (first || t - last_emit >= std::chrono::milliseconds(250)) {
          first = false;
          last_emit = t;
          emit_feedback_progress();
        }
      };
      r = send_request(call, *id, now(), false);
      std::lock_guard lock(live_mutex_);
      live_bytes_.erase(local_id);
    } else {
      Json parts = Json::array();
      for (std::size_t k = 0; k < copy->upload.etags.size(); ++k)
        parts.push_back({{"n", k + 1}, {"etag", copy->upload.etags[k]}});
      Call call{"POST",
                url(base + "/complete"),
                "application/json",
                Json{{"parts", parts}}.dump(),
                std::chrono::seconds(20),
                {}};
      r = send_request(call, *id, now(), false);
    }
  }
  std::optional<std::string> etag;
  if (part)
    if (auto* ok = std::get_if<Success>(&r)) {
      auto tag = parse_part_reply(ok->body);
      if (tag)
        etag = tag.value();
      else
        r = SendFailure{Offline{"unreadable part reply: " + tag.message()}};
    }
  with_outbox([&](Outbox& o) {
    Pending* p = find_report(o, local_id);
    if (!p || !p->accepted || index >= p->accepted->uploads.size()) return;
    Upload& u = p->accepted->uploads[index];
    if (auto* f = std::get_if<SendFailure>(&r)) {
      if (auto* ref = std::get_if<Refused>(f)) {
        log::warn(kTarget, "Feedback: the server refused an attachment: {}", ref->reason);
        u.dropped = ref->reason;
        p->tries = 0;
        p->next_try_ms = 0;
      } else {
        log::warn(kTarget, "Feedback: an upload will be tried again: {}", log_form(*f));
        note_failed_try(*p, *f, now());
      }
      return;
    }
    if (!part) {
      u.complete = true;
    } else if (part == u.etags.size() + 1) {
      u.etags.push_back(*etag);
    }
    p->tries = 0;
    p->next_try_ms = 0;
  });
}

std::optional<SendFailure> FeedbackService::send_answer(const std::string& report_id,
                                                        const std::string& answer) {
  const auto id = env_.machine_id ? env_.machine_id() : std::nullopt;
  if (!id) return SendFailure{Offline{"no id"}};
  if (!is_safe_id(report_id)) return SendFailure{Refused{"the report's id can't be used"}};
  Call call{"POST",
            url("/v1/feedback/" + encode_segment(report_id) + "/answer"),
            "application/json",
            Json{{"answer", answer}}.dump(),
            std::chrono::seconds(20),
            {}};
  auto r = send_request(call, *id, now(), false);
  if (auto* f = std::get_if<SendFailure>(&r)) return *f;
  return std::nullopt;
}

void FeedbackService::send_kept_answer(const Answer& answer) {
  auto failure = send_answer(answer.report_id, answer.answer);
  with_outbox([&](Outbox& o) {
    auto it = std::find_if(o.answers.begin(), o.answers.end(), [&](const Answer& a) {
      return a.report_id == answer.report_id && a.answer == answer.answer;
    });
    if (it == o.answers.end()) return;
    if (!failure || std::holds_alternative<Refused>(*failure))
      o.answers.erase(it);
    else
      note_failed_answer(*it, *failure, now());
  });
}

bool FeedbackService::run_one_action() {
  tidy_outbox();
  struct Action {
    enum Kind { report, part, complete } what;
    std::string local_id;
    std::size_t index = 0;
    std::uint64_t number = 0;
  };
  const auto t = now();
  auto action = with_outbox([&](Outbox& o) -> std::optional<Action> {
    for (const auto& p : o.reports)
      if (!p.refused && !p.accepted && p.next_try_ms <= t) return Action{Action::report, p.id};
    for (const auto& p : o.reports) {
      if (p.refused || !p.accepted || p.next_try_ms > t) continue;
      for (std::size_t i = 0; i < p.accepted->uploads.size(); ++i) {
        const auto& u = p.accepted->uploads[i];
        if (!upload_going(u)) continue;
        if (u.part_size == 0 || u.bytes == 0) return Action{Action::complete, p.id, i};
        const std::uint64_t parts = std::min<std::uint64_t>(part_count(u.bytes, u.part_size), UINT32_MAX);
        if (u.etags.size() < parts) return Action{Action::part, p.id, i, u.etags.size() + 1};
        return Action{Action::complete, p.id, i};
      }
    }
    return std::nullopt;
  });
  if (action) {
    if (action->what == Action::report)
      send_report(action->local_id);
    else
      send_upload_step(action->local_id, action->index, action->what == Action::part ? action->number : 0);
    emit_feedback_progress();
    return true;
  }
  auto answer = with_outbox([&](Outbox& o) -> std::optional<Answer> {
    for (const auto& a : o.answers)
      if (a.next_try_ms <= t) return a;
    return std::nullopt;
  });
  if (answer) {
    send_kept_answer(*answer);
    emit_feedback_progress();
    return true;
  }
  return false;
}

void FeedbackService::sender_loop() {
  auto wait_for = [&](std::chrono::milliseconds d, bool wakeable) {
    std::unique_lock lock(wake_mutex_);
    wake_cv_.wait_for(lock, d, [&] { return stopping_ || (wakeable && wake_pending_); });
    if (wakeable) wake_pending_ = false;
    return !stopping_;
  };
  // The outbox is loaded here, off the main thread, before the page can ask for the progress list.
  with_outbox([](Outbox&) {});
  if (!wait_for(env_.first_wait, false)) return;
  for (;;) {
    {
      std::lock_guard lock(wake_mutex_);
      if (stopping_) return;
    }
    if (run_one_action()) continue;
    tidy_outbox();
    emit_feedback_progress();
    const auto t = now();
    auto earliest = with_outbox([](Outbox& o) {
      std::optional<std::int64_t> e;
      for (const auto& p : o.reports)
        if (!p.refused) e = e ? std::min(*e, p.next_try_ms) : p.next_try_ms;
      for (const auto& a : o.answers) e = e ? std::min(*e, a.next_try_ms) : a.next_try_ms;
      return e;
    });
    const std::int64_t wait = earliest ? std::clamp(*earliest - t, kIdleMinMs, kIdleMaxMs) : kIdleMaxMs;
    if (!wait_for(std::chrono::milliseconds(wait), true)) return;
  }
}

void FeedbackService::start_sender() {
  // A quit stops the sender at its next wait; an upload in flight has until the exit's deadline.
  (void)sender_.start(
      "the feedback sender", [this] { sender_loop(); },
      [this] {
        {
          std::lock_guard lock(wake_mutex_);
          stopping_ = true;
        }
        wake_cv_.notify_all();
      });
}

void FeedbackService::wake_feedback_sender() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

std::variant<FeedbackSent, std::string> FeedbackService::feedback_send(
    const std::string& raw_text, const std::vector<FeedbackFile>& files) {
  const std::string text = trim_unicode(raw_text);
  if (text.empty()) return std::string("empty");
  if (char_count(text) > 10'000) return std::string("tooLong");
  for (const auto& f : files) {
    const std::string type = content_type_for(f.path, f.kind);
    if (type.size() >= 13 && type.compare(type.size() - 13, 13, "/octet-stream") == 0)
      return std::string("refused");
    if (in_hidden_place(f.path, env_.data_dir)) return std::string("refused");
  }
  auto assembled = assemble_report(text, files, env_.sources);
  if (auto* word = std::get_if<std::string>(&assembled)) return *word;
  const std::string local_id =
      "local-" + std::to_string(now()) + "-" + std::to_string(sequence_.fetch_add(1) + 1);
  Pending p;
  p.id = local_id;
  p.created_ms = now();
  p.report = std::get<Report>(std::move(assembled));
  for (const auto& f : files) p.files.push_back(f.path);
  p.next_try_ms = p.created_ms + 60'000;
  {
    std::lock_guard copies(copies_mutex_);
    // The files go up from copies of the program's own, so a later send (after a restart too) sends
    // what was attached now and nothing an edited outbox names.
    if (auto dir = kept_copies_dir(env_.data_dir, local_id)) {
      std::error_code ec;
      fs::create_directories(*dir, ec);
      if (!ec) fs::permissions(dir->parent_path(), fs::perms::owner_all, ec);
      for (std::size_t i = 0; !ec && i < files.size(); ++i) {
        auto hash = copy_with_hash(files[i].path, *dir / std::to_string(i), p.report.attachments[i].bytes);
        if (!hash) {
          log::error(kTarget, "Feedback: an attachment could not be kept, so the report is not sent: {}",
                     hash.message());
          fs::remove_all(*dir, ec);
          return std::string(kNotKept);
        }
        p.kept_sha256.push_back(std::move(*hash));
      }
      if (ec) {
        log::error(kTarget, "Feedback: no folder to keep the attachments in: {}", ec.message());
        return std::string(kNotKept);
      }
    }
    // Kept means on disk: a report that could not be written is not posted either, and the page
    // says so, with the user's words still in it.
    if (Status kept = keep_in_outbox([&](Outbox& o) { o.reports.push_back(std::move(p)); }); !kept) {
      log::error(kTarget, "Feedback: a report was not kept, so it is not sent: {}", kept.message());
      if (auto dir = kept_copies_dir(env_.data_dir, local_id)) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
      }
      return std::string(kNotKept);
    }
  }
  emit_feedback_progress();
  auto outcome = send_report(local_id);
  if (auto* f = std::get_if<SendFailure>(&outcome))
    if (auto* r = std::get_if<Refused>(f)) {
      with_outbox(
          [&](Outbox& o) { std::erase_if(o.reports, [&](const Pending& k) { return k.id == local_id; }); });
      emit_feedback_progress();
      if (r->reason == "too_many_attachments") return std::string("tooManyAttachments");
      if (r->reason == "attachment_too_big") return std::string("attachmentTooBig");
      if (r->reason == "feedback_too_long") return std::string("tooLong");
      return std::string("refused");
    }
  emit_feedback_progress();
  wake_feedback_sender();
  FeedbackSent sent{local_id, false, std::nullopt, std::nullopt};
  if (auto* a = std::get_if<Accepted>(&outcome)) {
    sent.sent = true;
    sent.report_id = a->report_id;
    sent.question = a->question;
  }
  return sent;
}

Result<std::monostate> FeedbackService::feedback_answer(const std::string& report_id,
                                                        const std::string& raw) {
  const std::string answer = trim_unicode(raw);
  if (answer.empty()) return make_error("empty");
  if (char_count(answer) > 2'000) return make_error("tooLong");
  auto failure = send_answer(report_id, answer);
  if (!failure) return std::monostate{};
  if (auto* r = std::get_if<Refused>(&*failure)) {
    log::warn(kTarget, "Feedback: the server refused an answer: {}", r->reason);
    return std::monostate{};
  }
  if (Status kept = keep_in_outbox([&](Outbox& o) {
        o.answers.push_back(Answer{report_id, answer, 1, now() + 2000});
      });
      !kept) {
    log::error(kTarget, "Feedback: an answer could not go now and was not kept: {}", kept.message());
    return make_error(kNotKept);
  }
  log::warn(kTarget, "Feedback: an answer is kept to send later: {}", log_form(*failure));
  wake_feedback_sender();
  return std::monostate{};
}

namespace {
std::mutex g_service_mutex;
std::shared_ptr<FeedbackService> g_service;
}  // namespace

void install_feedback(std::shared_ptr<FeedbackService> service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

std::shared_ptr<FeedbackService> feedback_service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

std::optional<std::string> install_machine_id(const fs::path& data_dir) {
  static std::mutex m;
  std::lock_guard lock(m);
  const fs::path file = data_dir / "machine-id";
  std::string id;
  if (auto text = read_placed_file(file, 4096)) {
    id = text->substr(0, text->find('\n'));
    if (is_safe_id(id) && id.size() == 36) return id;
  }
  id = random_uuid();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (auto st = write_file_atomically(file, id, 0600); !st) {
    log::warn(kTarget, "Feedback: this machine's id couldn't be kept: {}", st.message());
    return std::nullopt;
  }
  return id;
}

}  // namespace pravik::feedback
