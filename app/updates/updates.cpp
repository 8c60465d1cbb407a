// The update status, loop, picture, install and restart (see updates.h). The status lock is held
// only to read or swap fields: never across a network call, a file operation, an emit or the tray.
#include "app/updates/updates.h"

#include <pthread.h>

#include <fstream>
#include <thread>

#include "base/address_check.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "shell/services/updater/fetch.h"
#include "shell/services/updater/minisign.h"

namespace fs = std::filesystem;

namespace pravik::updates {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::updates">;
constexpr std::size_t kPictureLimit = 6'291'456;

std::mutex g_current_mutex;
// Never destroyed: a check may still be running when the process ends, and joining it at exit
// could hold the exit up for as long as a download takes.
std::shared_ptr<Updater>& g_current = *new std::shared_ptr<Updater>;

std::optional<std::string> feed_override() {
  const char* raw = std::getenv("PRAVIK_UPDATE_FEED");
  if (!raw) return std::nullopt;
  std::string v = raw;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  // An absolute URL: a scheme, "://" and something after it.
  auto colon = v.find("://");
  if (colon == std::string::npos || colon == 0 || colon + 3 >= v.size()) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = v[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  }
  for (unsigned char c : v)
    if (c < 0x21 || c >= 0x7f) return std::nullopt;
  return v;
}

}  // namespace

std::string picture_file_name(std::string_view version, std::string_view extension) {
  std::string name;
  for (char c : version)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
      name += c;
  return name + "." + std::string(extension);
}

std::optional<std::string> picture_extension(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string last = rest.substr(rest.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "png";
  if (ext == "jpg" || ext == "jpeg") return "jpg";
  if (ext == "webp") return "webp";
  return std::nullopt;
}

Updater::Updater(UpdateEnvironment env) : env_(std::move(env)) {}

Updater::~Updater() {
  stop();
  loop_.wait();
}

void Updater::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

bool Updater::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool Updater::check_due(std::optional<std::chrono::system_clock::time_point> last, bool last_ok,
                        std::chrono::system_clock::time_point now) {
  if (!last || now < *last) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  return elapsed >= (last_ok ? 86'400 : 3'600);
}

void Updater::spawn_update_checks() {
  // Without a thread the checks wait for the next start; the user can still look from the page.
  (void)loop_.start(
      "the update checks",
      [this] {
        pthread_setname_np(pthread_self(), "update-loop");
        if (!wait_for(env_.first_wait)) return;
        for (;;) {
          std::optional<std::chrono::system_clock::time_point> last;
          bool ok;
          {
            std::lock_guard lock(mutex_);
            last = last_check_;
            ok = last_check_ok_;
          }
          if (check_due(last, ok, std::chrono::system_clock::now())) {
            const bool may = (env_.checks_enabled && env_.checks_enabled()) &&
                             !(env_.locked && env_.locked()) && !(env_.portable && env_.portable()) &&
                             !(env_.busy_reason && env_.busy_reason());
            if (may) {
              Status s = check_for_update();
              if (!s)
                log::info(kTarget, "Looking for an update failed; trying again in an hour: {}", s.message());
              std::lock_guard lock(mutex_);
              last_check_ = std::chrono::system_clock::now();
              last_check_ok_ = s.ok();
            }
          }
          if (!wait_for(env_.wake_every)) return;
        }
      },
      [this] { stop(); });
}

Status Updater::check_for_update() {
  std::lock_guard one(check_mutex_);
  auto endpoint = feed_override();
  if (endpoint) log::info(kTarget, "Looking for an update at {} (PRAVIK_UPDATE_FEED)", *endpoint);
  auto found = shell::updater::check(env_.service, env_.check_timeout, endpoint);
  if (!found) return found.error();
  if (!*found) {
    log::info(kTarget, "Looked for an update: this is the newest Pravik");
    return {};
  }
  const shell::updater::Update update = std::move(**found);
  const std::string version = update.entry.version;
  {
    std::lock_guard lock(mutex_);
    if (installing_ || (ready_ && ready_->version == version)) return {};
  }
  log::info(kTarget, "Pravik {} is out; downloading it", version);
  auto verified = shell::updater::download(env_.service, update, env_.download_timeout);
  if (!verified) return verified.error();
  std::optional<std::string> picture = fetch_picture(update);
  log::info(kTarget, "Pravik {} is downloaded and ready to install ({} MB)", version,
            verified->bytes->size() / 1'048'576);
  {
    std::lock_guard lock(mutex_);
    if (installing_) return {};
    ready_ = Ready{update, version, verified->notes, picture, verified->bytes};
  }
  publish_update_state();
  return {};
}

std::optional<std::string> Updater::fetch_picture(const shell::updater::Update& update) {
  auto it = update.entry.raw.find("picture");
  if (it == update.entry.raw.end() || !it->is_string()) return std::nullopt;
  const std::string url = it->get<std::string>();
  const bool https = url.starts_with("https://");
  if (!https && !(env_.picture_allow_loopback_http && address_allowed(url, true))) return std::nullopt;
  auto ext = picture_extension(url);
  if (!ext) return std::nullopt;
  auto data = env_.data_dir ? env_.data_dir() : std::nullopt;
  if (!data) return std::nullopt;
  shell::updater::FetchOptions options;
  options.connect_timeout = std::chrono::milliseconds(10'000);
  options.timeout = std::chrono::milliseconds(60'000);
  options.max_bytes = kPictureLimit;
  options.allow_loopback_http = env_.picture_allow_loopback_http;
  auto got = shell::updater::fetch(url, options);
  if (!got) {
    // An announced length above the limit is refused before the body; that one is worth a line.
    if (got.message().find("larger than") != std::string::npos)
      log::info(kTarget, "The update's picture could not be fetched; showing none");
    return std::nullopt;
  }
  if (got->status < 200 || got->status > 299) {
    log::info(kTarget, "The update's picture could not be fetched; showing none");
    return std::nullopt;
  }
  if (got->body.empty()) return std::nullopt;
  const fs::path folder = *data / "update-notes";
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
  const fs::path file = folder / picture_file_name(update.entry.version, *ext);
  // A picture the disk had no room for is not shown at all rather than shown cut off.
  if (Status st = write_file_atomically(file, got->body, 0600); !st) {
    log::warn(kTarget, "The update's picture could not be kept: {}", st.message());
    return std::nullopt;
  }
  return file.string();
}

std::optional<std::string> unavailable_reason(const shell::updater::Settings& service) {
  if (!shell::updater::parse_public_key(service.pubkey))
    return "This copy of Pravik was built without an update key, so it cannot update itself: get new "
           "versions "
           "where you got this one.";
  if (service.endpoints.empty())
    return "This copy of Pravik has no update address, so it cannot update itself: get new versions where "
           "you "
           "got this one.";
  return std::nullopt;
}

nlohmann::json Updater::update_state() {
  return commands::event_payload(update_record());
}

UpdateState Updater::update_record() {
  UpdateState s;
  {
    std::lock_guard lock(mutex_);
    if (ready_) s.ready = ReadyInfo{ready_->version, ready_->notes, ready_->picture};
    s.installing = installing_;
  }
  s.unavailable = unavailable_reason(env_.service);
  return s;
}

std::optional<std::string> Updater::ready_version() {
  std::lock_guard lock(mutex_);
  if (!ready_) return std::nullopt;
  return ready_->version;
}

void Updater::publish_update_state() {
  if (env_.emit_state) env_.emit_state(update_record());
  if (env_.refresh_tray) env_.refresh_tray();
}

Status Updater::fail_install(const std::string& reason) {
  log::error(kTarget, "The update could not be installed: {}", reason);
  {
    std::lock_guard lock(mutex_);
    installing_ = false;
  }
  publish_update_state();
  return make_error("failed");
}

Status Updater::update_install() {
  if (auto reason = env_.busy_reason ? env_.busy_reason() : std::nullopt) {
    log::info(kTarget, "Not updating now: Pravik is {}", *reason);
    return make_error(*reason);
  }
  std::shared_ptr<const std::string> bytes;
  std::string version;
  {
    std::lock_guard lock(mutex_);
    if (installing_) return make_error("installing");
    if (!ready_) return make_error("gone");
    bytes = ready_->bytes;
    version = ready_->version;
    installing_ = true;
  }
  publish_update_state();
  log::info(kTarget, "Installing Pravik {}", version);
  Result<fs::path> exe = make_error("no program folder");
  try {
    exe = env_.program_dir ? shell::updater::install(*bytes, env_.program_dir())
                           : Result<fs::path>(make_error("the program folder is not known"));
  } catch (const std::exception& e) {
    exe = make_error(e.what());
  }
  if (!exe) return fail_install(exe.message());
  if (auto data = env_.data_dir ? env_.data_dir() : std::nullopt) {
    std::ofstream marker(*data / kShowAfterUpdateMarker, std::ios::trunc);
  }
  while (env_.busy_reason && env_.busy_reason()) {
    if (!wait_for(env_.busy_poll)) return make_error("installing");
  }
  log::info(kTarget, "Restarting into the update");
  if (env_.restart) env_.restart(*exe);
  return {};
}

void install_updater(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(g_current_mutex);
  g_current = std::move(updater);
}

std::shared_ptr<Updater> current_updater() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

}  // namespace pravik::updates
