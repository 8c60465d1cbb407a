// The key-value store service. One saver thread serves every open store: it sleeps until the earliest
// due save, writes that store and goes back to sleep. Stores live for the whole process; an exit
// handler flushes what is still pending.
#include "shell/services/store/store.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"

namespace pravik::shell::store {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vakro_app_lib::shell::store";
constexpr std::chrono::milliseconds kRetryDelay{5000};
}  // namespace

class Service {
 public:
  static Service& instance() {
    static Service* s = [] {
      auto* svc = new Service();  // lives until exit; the exit handler stops its thread
      std::atexit([] { Service::instance().shutdown(); });
      return svc;
    }();
    return *s;
  }

  Result<std::shared_ptr<Store>> open(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(path);
    if (it != stores_.end()) return it->second;
    auto contents = read_file(path);
    if (!contents.ok()) return contents.error();
    auto store = std::make_shared<Store>(path, std::move(*contents));
    stores_.emplace(path, store);
    return store;
  }

  void schedule(Store& store, std::chrono::milliseconds delay = kAutoSaveDelay) {
    {
      std::lock_guard slock(store.mutex_);
      store.due_ = std::chrono::steady_clock::now() + delay;
    }
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() && !stopping_) {
      if (auto t = try_start_thread("saving the stores", [this] { run(); })) {
        thread_ = std::move(*t);
      } else {
        // Without the saver the change is written now.
        lock.unlock();
        (void)store.save();
        return;
      }
    }
    cv_.notify_all();
  }

  Status flush_all() {
    std::vector<std::shared_ptr<Store>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [p, s] : stores_) all.push_back(s);
    }
    Status first;
    for (auto& s : all) {
      if (!s->dirty()) continue;
      auto st = s->save();
      if (!st.ok() && first.ok()) first = st;
    }
    return first;
  }

  void reset() {
    (void)flush_all();
    std::lock_guard lock(mutex_);
    stores_.clear();
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    (void)flush_all();
  }

  void report(const fs::path& path, const std::string& text) {
    std::function<void(const fs::path&, const std::string&)> l;
    {
      std::lock_guard lock(mutex_);
      l = listener_;
    }
    if (l) l(path, text);
  }

  void set_listener(std::function<void(const fs::path&, const std::string&)> l) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(l);
  }

 private:
  static Result<Json> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::object();
    // A FIFO or device in a store's place would block the reader for ever.
    if (!fs::is_regular_file(path, ec)) return make_error(path.string() + " is not a regular file");
    auto read = read_text_file(path);
    if (!read) return make_error("Couldn't read " + path.string());
    const std::string& text = *read;
    if (!json_nesting_within(text))
      return make_error(path.string() + " is not valid JSON nested at most " + std::to_string(kMaxJsonDepth) +
                        " levels deep");
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return make_error(path.string() + " is not valid JSON");
    if (!j.is_object()) return make_error(path.string() + " does not hold a JSON object");
    return j;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<std::chrono::steady_clock::time_point> earliest;
      std::vector<std::shared_ptr<Store>> due;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [p, s] : stores_) {
        std::lock_guard slock(s->mutex_);
        if (!s->due_) continue;
        if (*s->due_ <= now) {
          due.push_back(s);
        } else if (!earliest || *s->due_ < *earliest) {
          earliest = s->due_;
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& s : due) (void)s->save();
        lock.lock();
        continue;
      }
      if (earliest) {
        cv_.wait_until(lock, *earliest);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<fs::path, std::shared_ptr<Store>> stores_;
  std::thread thread_;
  bool stopping_ = false;
  std::function<void(const fs::path&, const std::string&)> listener_;
};

Store::Store(fs::path path, Json contents) : path_(std::move(path)), data_(std::move(contents)) {}

std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    ++version_;
  }
  Service::instance().schedule(*this);
}

void Store::remove(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return;
    data_.erase(it);
    ++version_;
  }
  Service::instance().schedule(*this);
}

bool Store::dirty() const {
  std::lock_guard lock(mutex_);
  return version_ != saved_version_;
}

Status Store::last_save_status() const {
  std::lock_guard lock(mutex_);
  return last_status_;
}

Status Store::save() {
  std::lock_guard save_lock(save_mutex_);
  {
    std::lock_guard lock(mutex_);
    due_.reset();
    if (version_ == saved_version_ && last_status_.ok()) return {};
  }
  return write_now(true);
}

Status Store::set_and_save(const std::string& key, Json value) {
  std::lock_guard save_lock(save_mutex_);
  std::optional<Json> before;
  bool was_saved = false;
  uint64_t mine = 0;
  {
    std::lock_guard lock(mutex_);
    due_.reset();
    if (auto it = data_.find(key); it != data_.end()) before = *it;
    was_saved = version_ == saved_version_;
    data_[key] = std::move(value);
    mine = ++version_;
  }
  Status st = write_now(false);
  if (st.ok()) return st;
  bool still_dirty = false;
  {
    std::lock_guard lock(mutex_);
    if (before)
      data_[key] = std::move(*before);
    else
      data_.erase(key);
    if (was_saved && version_ == mine) {
      version_ = saved_version_;  // memory is the file again
    } else {
      ++version_;  // other changes still wait for their save
      still_dirty = true;
    }
  }
  log::error(kTarget, "Couldn't save the store {}: {}; the change to '{}' was not kept.", path_.string(),
             st.message(), key);
  Service::instance().report(path_, st.message());
  if (still_dirty) Service::instance().schedule(*this, kRetryDelay);
  return st;
}

Status Store::write_now(bool retry) {
  std::string text;
  uint64_t version;
  {
    std::lock_guard lock(mutex_);
    version = version_;
    text = data_.dump(2);
  }
  Status st;
  std::error_code ec;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  if (ec) {
    st = make_error("Couldn't create the folder " + path_.parent_path().string() + ": " + ec.message());
  } else {
    st = write_file_atomically(path_, text, 0600);
  }
  {
    std::lock_guard lock(mutex_);
    last_status_ = st;
    if (st.ok() && version > saved_version_) saved_version_ = version;
  }
  if (!st.ok() && retry) {
    log::error(kTarget, "Couldn't save the store {}: {}; trying again in a few seconds.", path_.string(),
               st.message());
    Service::instance().report(path_, st.message());
    Service::instance().schedule(*this, kRetryDelay);
  }
  return st;
}

namespace {
std::mutex g_data_folder_mutex;
std::function<Result<fs::path>()> g_data_folder;
}  // namespace

void set_data_folder(std::function<Result<fs::path>()> resolve) {
  std::lock_guard lock(g_data_folder_mutex);
  g_data_folder = std::move(resolve);
}

Result<fs::path> resolve_store_path(const fs::path& path_or_name) {
  if (path_or_name.is_absolute()) return path_or_name.lexically_normal();
  std::function<Result<fs::path>()> resolve;
  {
    std::lock_guard lock(g_data_folder_mutex);
    resolve = g_data_folder;
  }
  if (!resolve) return make_error("No data folder is known for the store " + path_or_name.string());
  auto dir = resolve();
  if (!dir.ok()) return dir.error();
  return (*dir / path_or_name).lexically_normal();
}

Result<std::shared_ptr<Store>> get_store(const fs::path& path_or_name) {
  auto path = resolve_store_path(path_or_name);
  if (!path.ok()) return path.error();
  return Service::instance().open(*path);
}

Status flush_all() {
  return Service::instance().flush_all();
}

void set_save_error_listener(std::function<void(const fs::path&, const std::string&)> listener) {
  Service::instance().set_listener(std::move(listener));
}

void reset_for_tests() {
  Service::instance().reset();
}

}  // namespace pravik::shell::store
