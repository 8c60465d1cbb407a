// The update service (see updater.h): feed, download and signature check, and the folder swap.
#include "shell/services/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/services/updater/fetch.h"
#include "shell/services/updater/minisign.h"

namespace fs = std::filesystem;

namespace pravik::shell::updater {
namespace {

constexpr std::string_view kTarget = log::app_target<"updater">;
constexpr std::string_view kLeftoverPrefix = ".pravik-update-";

std::string fill(std::string url, std::string_view key, std::string_view value) {
  for (auto at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size()))
    url.replace(at, key.size(), value);
  return url;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An entry path inside the package, relative and without "." or ".." steps; empty when refused.
std::string clean_entry_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  if (path.starts_with('/')) return {};
  while (i <= path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out;
}

bool safe_link_target(std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  return !clean_entry_path(target).empty();
}

Result<fs::path> unpack(std::string_view package, const fs::path& into) {
  struct archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive_read_support_format_gnutar(in);
  struct archive* out = archive_write_disk_new();
  // Entry paths are checked above and joined to the staging folder, so they are absolute here.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto done = [&](Result<fs::path> r) {
    archive_read_free(in);
    archive_write_free(out);
    return r;
  };
  if (archive_read_open_memory(in, package.data(), package.size()) != ARCHIVE_OK)
    return done(make_error(std::string("The update package is not a .tar.gz: ") + archive_error_string(in)));
  std::size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return done(make_error(std::string("The update package is damaged: ") + archive_error_string(in)));
    const char* raw = archive_entry_pathname(entry);
    const std::string rel = clean_entry_path(raw ? raw : "");
    if (rel.empty()) {
      if (raw && clean_entry_path(raw).empty() &&
          (std::string_view(raw) == "." || std::string_view(raw) == "./"))
        continue;  // the folder itself
      return done(
          make_error(std::string("The update package holds a path outside its folder: ") + (raw ? raw : "")));
    }
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry))
      return done(make_error("The update package holds a hard link, which it may not: " + rel));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !safe_link_target(target))
        return done(make_error("The update package holds a link that leaves its folder: " + rel));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return done(
          make_error("The update package holds something that is neither a file nor a folder: " + rel));
    }
    archive_entry_set_pathname(entry, (into / rel).c_str());
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      return done(make_error("Could not unpack " + rel + ": " + archive_error_string(out)));
    if (type == AE_IFREG) {
      const void* buf;
      size_t len;
      la_int64_t offset;
      for (;;) {
        const int d = archive_read_data_block(in, &buf, &len, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK)
          return done(make_error(std::string("The update package is damaged: ") + archive_error_string(in)));
        if (archive_write_data_block(out, buf, len, offset) != ARCHIVE_OK)
          return done(make_error("Could not unpack " + rel + ": " + archive_error_string(out)));
      }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK)
      return done(make_error("Could not unpack " + rel + ": " + archive_error_string(out)));
    ++entries;
  }
  if (entries == 0) return done(make_error("The update package is empty"));
  std::error_code ec;
  const fs::path exe = into / "pravik";
  const auto st = fs::symlink_status(exe, ec);
  if (ec || st.type() != fs::file_type::regular ||
      (st.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return done(make_error("The update package has no \"pravik\" program at its top"));
  return done(exe);
}

}  // namespace

Result<std::optional<Update>> check(const Settings& settings, std::chrono::milliseconds timeout,
                                    const std::optional<std::string>& endpoint_override) {
  // Without a key nothing could ever be verified: say so before any traffic.
  if (auto key = parse_public_key(settings.pubkey); !key)
    return make_error("This build has no usable update key (" + key.message() + ")");
  std::vector<std::string> endpoints =
      endpoint_override ? std::vector<std::string>{*endpoint_override} : settings.endpoints;
  if (endpoints.empty()) return make_error("No update feed is configured");
  std::string last_error;
  for (const auto& templ : endpoints) {
    std::string url = fill(fill(fill(templ, "{{target}}", "linux"), "{{arch}}", "x86_64"),
                           "{{current_version}}", settings.current_version);
    auto got = fetch(
        url, {.timeout = timeout, .max_bytes = 1 << 20, .allow_loopback_http = settings.allow_loopback_http});
    if (!got) {
      last_error = got.message();
      continue;
    }
    if (got->status == 204) return std::optional<Update>{};
    if (got->status < 200 || got->status > 299) {
      last_error = "The update feed at " + url + " answered with status " + std::to_string(got->status);
      continue;
    }
    auto entry = parse_feed(got->body, kPlatform);
    if (!entry) return entry.error();
    auto order = compare_versions(entry->version, settings.current_version);
    if (!order)
      return make_error("The running version \"" + settings.current_version + "\" is not a version");
    if (*order <= 0) return std::optional<Update>{};
    return std::optional<Update>{Update{std::move(*entry), url}};
  }
  return make_error(last_error);
}

Result<Verified> verify_package(const Settings& settings, const Update& update, std::string bytes) {
  auto key = parse_public_key(settings.pubkey);
  if (!key) return key.error();
  auto sig = parse_signature(update.entry.signature);
  if (!sig) return sig.error();
  auto comment = verify(*key, *sig, bytes);
  if (!comment) return comment.error();
  // The feed itself is not signed: the signed comment must name the version, so that an older
  // signed package cannot be offered as a newer one.
  auto version = comment_field(*comment, "version");
  if (!version || *version != update.entry.version)
    return make_error("The update's signature does not vouch for version " + update.entry.version);
  Verified v;
  auto notes_digest = comment_field(*comment, "notes-sha256");
  if (!update.entry.notes.empty()) {
    if (notes_digest && *notes_digest == sha256_hex(update.entry.notes))
      v.notes = update.entry.notes;
    else
      log::info(kTarget, "The release notes of {} are not covered by its signature; they are not shown.",
                update.entry.version);
  }
  // The package is held once: the download's buffer becomes the shared copy.
  v.bytes = std::make_shared<const std::string>(std::move(bytes));
  return v;
}

Result<Verified> download(const Settings& settings, const Update& update, std::chrono::milliseconds timeout) {
  auto got = fetch(update.entry.url, {.connect_timeout = std::chrono::milliseconds(15000),
                                      .timeout = timeout,
                                      .max_bytes = settings.max_package_bytes,
                                      .allow_loopback_http = settings.allow_loopback_http});
  if (!got) return got.error();
  if (got->status < 200 || got->status > 299)
    return make_error("The update package could not be downloaded (status " + std::to_string(got->status) +
                      ")");
  if (got->content_length && *got->content_length != got->body.size())
    return make_error("The update package arrived incomplete");
  return verify_package(settings, update, std::move(got->body));
}

Result<fs::path> install(std::string_view package, const fs::path& program_dir) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(program_dir, ec);
  if (ec || !fs::is_directory(dir))
    return make_error("The program folder " + program_dir.string() + " is not there");
  std::string templ = (dir.parent_path() / (std::string(kLeftoverPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    return make_error("Could not make room beside " + dir.string() + ": " + std::strerror(errno));
  const fs::path staging = templ;
  auto exe = unpack(package, staging);
  if (!exe) {
    fs::remove_all(staging, ec);
    return exe.error();
  }
  ::chmod(staging.c_str(), 0755);
  // One atomic exchange: at no moment is the program folder missing or half written.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      const std::string why = std::strerror(errno);
      fs::remove_all(staging, ec);
      return make_error("Could not put the update in place: " + why);
    }
    // A file system without exchange: two renames, and the old folder back when the second fails.
    std::string old_templ = (dir.parent_path() / (std::string(kLeftoverPrefix) + "old-XXXXXX")).string();
    if (!::mkdtemp(old_templ.data()) || ::rmdir(old_templ.c_str()) != 0 ||
        ::rename(dir.c_str(), old_templ.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      fs::remove_all(staging, ec);
      return make_error("Could not put the update in place: " + why);
    }
    if (::rename(staging.c_str(), dir.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      (void)::rename(old_templ.c_str(), dir.c_str());
      fs::remove_all(staging, ec);
      return make_error("Could not put the update in place: " + why);
    }
  }
  return dir / "pravik";
}

void remove_leftovers(const fs::path& program_dir) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(program_dir, ec);
  if (ec) return;
  for (const auto& e : fs::directory_iterator(dir.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(kLeftoverPrefix) && e.is_directory(ec) &&
        !e.is_symlink(ec)) {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
      if (rm)
        log::warn(kTarget, "Could not remove {} left by an earlier update: {}", e.path().string(),
                  rm.message());
    }
  }
}

namespace {
std::mutex g_settings_mutex;
Settings g_settings;
PageCheck g_page_check;
}  // namespace

void set_page_check(PageCheck check) {
  std::lock_guard lock(g_settings_mutex);
  g_page_check = std::move(check);
}

Settings configured_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void register_service(ServiceRegistry& services, const ServiceEnv&, Settings settings) {
  {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
  }
  services.add("updater", [](ServiceCall call) {
    PageCheck check;
    {
      std::lock_guard lock(g_settings_mutex);
      check = g_page_check;
    }
    if (call.command != "check" || !check) return call.reply(Outcome::failure(kUnavailable));
    // A check waits on the network: it runs off the main thread and answers when it is done.
    auto run = [check = std::move(check), reply = std::move(call.reply)] {
      auto r = check();
      reply(r ? Outcome::success(*r) : Outcome::failure(r.message()));
    };
    if (!try_detach_thread("the update check", run)) run();
  });
}

}  // namespace pravik::shell::updater
