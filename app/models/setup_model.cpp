// Set-up's model flow: the stored choice, the plan of Fetcher::want, the download task, the
// launch-time resume and the removal of what set-up no longer wants.
#include "app/models/setup_model.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/models/hub_client.h"
#include "base/log.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::setup_model">;
// Set-up's stored choice in the data folder; a later launch resumes the download from it.
constexpr const char* kRecordFile = "setup-model";

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump();
}
std::string opt_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + quoted(*s) + ")" : "None";
}
std::string record_debug(const std::optional<Record>& r) {
  return r ? fmt::format("Some(Record {{ model: {}, chosen: {} }})", quoted(r->model), r->chosen) : "None";
}

std::mutex g_fetcher_mutex;
std::shared_ptr<Fetcher> g_fetcher;

class AppHost : public SetupHost {
 public:
  explicit AppHost(AppHostParts p) : p_(std::move(p)) {}

  std::optional<ModelStatus> model_status(const std::string& model) override {
    if (!p_.manager) return std::nullopt;
    auto info = p_.manager->get_model_info(model);
    if (!info) return std::nullopt;
    return ModelStatus{info->is_downloaded, info->is_downloading};
  }
  Status fetch_model(const std::string& model) override {
    if (!p_.manager) return make_error("The models are not ready");
    return p_.manager->download_model(model);
  }
  void stop_download(const std::string& model) override {
    if (p_.manager) p_.manager->cancel_download(model);
  }
  void forget_model(const std::string& m) override {
    if (!p_.manager) return;
    auto info = p_.manager->get_model_info(m);
    if (!info) return;
    if (!info->is_downloaded) {
      if (!p_.data_dir) return;
      std::vector<fs::path> paths;
      std::error_code ec;
      if (auto* h = models::as_hf(info->source)) {
        if (auto root = models::hub::cache_root(); root && models::hub::valid_repo_id(h->repo_id)) {
          const fs::path blobs = models::hub::repo_folder(*root, h->repo_id) / "blobs";
          for (fs::directory_iterator it(blobs, ec); !ec && it != fs::directory_iterator();
               it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string suffix = ".sync.part";
            if (name.size() < 10 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
              continue;
            paths.push_back(it->path());
            const fs::path lock = blobs / (name.substr(0, name.size() - suffix.size()) + ".lock");
            if (fs::exists(lock, ec)) paths.push_back(lock);
          }
          ec.clear();
        }
      }
      if (models::hub::valid_repo_file(info->filename)) {
        const fs::path partial = p_.manager->models_dir() / fs::path(info->filename + models::kPartialSuffix);
        if (fs::exists(partial, ec)) paths.push_back(partial);
      }
      std::size_t count = 0;
      for (const auto& p : paths) {
        if (fs::remove(p, ec) && !ec)
          ++count;
        else if (ec)
          log::warn(kTarget, "Could not remove {}: {}", p.string(), ec.message());
      }
      if (auto* h = models::as_hf(info->source)) {
        if (auto root = models::hub::cache_root(); root && models::hub::valid_repo_id(h->repo_id)) {
          const fs::path repo = models::hub::repo_folder(*root, h->repo_id);
          if (fs::is_empty(repo / "blobs", ec)) fs::remove(repo / "blobs", ec);
          if (fs::is_empty(repo, ec)) fs::remove(repo, ec);
        }
      }
      log::info(kTarget, "Removed {} part-file(s) of {}, which set-up no longer wants", count, m);
      return;
    }
    auto s = p_.manager->load_settings();
    if (s.selected_model == m) {
      if (p_.unload_model) p_.unload_model();
      s.selected_model.clear();
      p_.manager->write_settings(s);
    }
    if (auto st = p_.manager->delete_model(m); !st)
      log::warn(kTarget, "Could not remove {}: {}", m, st.message());
    else
      log::info(kTarget, "Removed {}, which set-up no longer wants", m);
  }
  Status put_to_use(const std::string& model) override {
    if (!p_.put_to_use) return make_error("The speech engine is not ready");
    try {
      return p_.put_to_use(model);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  }
  std::string selected_model_id() override {
    return p_.manager ? p_.manager->load_settings().selected_model : "";
  }
  std::optional<Record> load_record() override {
    if (!p_.data_dir) return std::nullopt;
    auto text = read_text_file(*p_.data_dir / kRecordFile);
    return text ? parse_record(*text) : std::nullopt;
  }
  void save_record(const std::optional<Record>& record) override {
    if (!p_.data_dir) return;
    const fs::path path = *p_.data_dir / kRecordFile;
    std::error_code ec;
    if (!record) {
      if (fs::exists(path, ec) && !fs::remove(path, ec))
        log::warn(kTarget, "Could not write {}: {}", path.string(), ec.message());
      return;
    }
    // Written aside and renamed, so a crash never leaves half a record behind.
    const fs::path tmp = path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << record_text(*record);
      if (!out) {
        log::warn(kTarget, "Could not write {}: {}", path.string(), "the file could not be written");
        return;
      }
    }
    fs::rename(tmp, path, ec);
    if (ec) log::warn(kTarget, "Could not write {}: {}", path.string(), ec.message());
  }
  bool setup_ended() override { return setup_has_ended(p_.data_dir); }
  void announce(const SetupModel& snapshot) override {
    if (!p_.manager) return;
    p_.manager->emit<commands::ev::OnboardingModel>(snapshot);
    p_.manager->emit<commands::ev::CloudChanged>({}, "main");
  }
  void announce_failed(const std::string& model, const std::string& error) override {
    if (!p_.manager) return;
    p_.manager->announce_download_end(model, DownloadEnd::failed, error);
  }

 private:
  AppHostParts p_;
};

}  // namespace

nlohmann::ordered_json to_json(const SetupModel& s) {
  return commands::event_payload<SetupModel, nlohmann::ordered_json>(s);
}

std::optional<Record> parse_record(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto m = j.find("model");
  if (m == j.end() || !m->is_string()) return std::nullopt;
  Record r{m->get<std::string>(), false};
  if (auto c = j.find("chosen"); c != j.end()) {
    if (!c->is_boolean()) return std::nullopt;
    r.chosen = c->get<bool>();
  }
  return r;
}

std::string record_text(const Record& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model"] = r.model;
  j["chosen"] = r.chosen;
  return j.dump();
}

bool setup_has_ended(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return false;
  auto text = read_text_file(*data_dir / "setup-state");
  return text && trim_ascii_space(*text) == "ended";
}

std::shared_ptr<SetupHost> make_app_host(AppHostParts parts) {
  return std::make_shared<AppHost>(std::move(parts));
}

std::shared_ptr<Fetcher> Fetcher::create(std::shared_ptr<SetupHost> host) {
  return std::shared_ptr<Fetcher>(new Fetcher(std::move(host)));
}

void install_fetcher(std::shared_ptr<Fetcher> f) {
  std::lock_guard<std::mutex> lock(g_fetcher_mutex);
  if (!g_fetcher) g_fetcher = std::move(f);
}

std::shared_ptr<Fetcher> fetcher() {
  std::lock_guard<std::mutex> lock(g_fetcher_mutex);
  return g_fetcher;
}

SetupModel setup_model_snapshot() {
  auto f = fetcher();
  return f ? f->snapshot() : SetupModel{};
}

void resume_setup_download() {
  auto f = fetcher();
  if (!f || !f->host().load_record()) return;
  (void)try_detach_thread("the set-up's download", [f] { f->resume(); });
}

SetupModel Fetcher::snapshot() {
  auto record = host_->load_record();
  if (!record) return SetupModel{};
  SetupModel s{record->model, "none", record->chosen};
  auto status = host_->model_status(record->model);
  bool on_mac = status && status->on_this_mac;
  bool fetching, failed;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    fetching = fetching_ && fetching_->first == record->model;
    failed = failed_ && *failed_ == record->model;
  }
  s.state = on_mac ? "ready" : fetching ? "downloading" : failed ? "failed" : "none";
  return s;
}

Result<SetupModel> Fetcher::want(const std::string& model, bool chosen) {
  std::lock_guard<std::mutex> turn(turn_);
  auto status = host_->model_status(model);
  if (!status) return make_error("Model not found: " + model);
  const bool on_mac = status->on_this_mac;
  auto stored = host_->load_record();
  const bool same = stored && stored->model == model;
  const bool effective = same ? (chosen || stored->chosen) : chosen;

  std::optional<std::string> drop;
  if (stored && !same) drop = stored->model;
  std::optional<Record> record;
  bool fetch = false, select = false;
  if (!on_mac) {
    record = Record{model, effective};
    fetch = true;
  } else {
    if (same) record = Record{model, effective};
    select = effective || same;
  }
  log::info(kTarget,
            "Set-up wants the speech model {} (chosen: {}; on this computer: {}; was fetching: {}): Plan {{ "
            "drop: {}, "
            "record: {}, fetch: {}, select: {} }}",
            model, chosen, on_mac,
            opt_debug(stored ? std::optional<std::string>(stored->model) : std::nullopt), opt_debug(drop),
            record_debug(record), fetch, select);
  host_->save_record(record);

  if (drop) {
    std::optional<std::shared_future<void>> taken;
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      if (failed_ && *failed_ == *drop) failed_.reset();
      if (fetching_ && fetching_->first == *drop) {
        taken = fetching_->second;
        fetching_.reset();
      }
    }
    if (taken) {
      host_->stop_download(*drop);
      taken->wait();
    }
    auto ds = host_->model_status(*drop);
    if (ds) {
      if (ds->downloading)
        log::info(kTarget, "{} is being downloaded from elsewhere; left alone", *drop);
      else
        host_->forget_model(*drop);
    }
  }
  if (select && host_->selected_model_id() != model) {
    if (auto st = host_->put_to_use(model); !st) return st.error();
  }
  if (fetch) start_setup_download(model);
  auto snap = snapshot();
  host_->announce(snap);
  return snap;
}

void Fetcher::start_setup_download(const std::string& model) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (fetching_ && fetching_->first == model) return;
  failed_.reset();
  log::info(kTarget, "Set-up is downloading the speech model {}", model);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> handle = done->get_future().share();
  auto self = shared_from_this();
  if (!try_detach_thread("the set-up's download", [self, model, done] {
        self->run_download(model);
        done->set_value();
      })) {
    failed_ = model;
    done->set_value();
    return;
  }
  fetching_ = std::make_pair(model, handle);
  tasks_.push_back(handle);
}

void Fetcher::run_download(const std::string& m) {
  Status outcome = host_->fetch_model(m);
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (fetching_ && fetching_->first == m) fetching_.reset();
  }
  auto stored = host_->load_record();
  auto status = host_->model_status(m);
  const bool ended = host_->setup_ended();
  bool use = false, clear_after = false, mark_failed = false;
  if (stored && stored->model == m) {
    if (status && status->on_this_mac) {
      use = true;
      clear_after = ended;
    } else {
      mark_failed = !outcome.ok();
    }
  }
  if (!outcome) {
    log::error(kTarget, "Set-up's speech model {} did not download: {}", m, outcome.message());
    // A failure is told to the pages as a failure; a cancelled download ends quietly.
    host_->announce_failed(m, outcome.message());
  }
  if (mark_failed) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    failed_ = m;
  }
  if (use) {
    // A background load may hold the engine for a moment; putting the model to use waits for it
    // rather than leaving set-up's model unused until the next launch.
    Status st = host_->put_to_use(m);
    for (int i = 0; !st && st.message() == "Model load already in progress" && i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      st = host_->put_to_use(m);
    }
    if (st) {
      log::info(kTarget, "Set-up's speech model {} is here and in use", m);
      if (clear_after) host_->save_record(std::nullopt);
    } else {
      log::error(kTarget, "Set-up's speech model {} is here but would not load: {}", m, st.message());
    }
  }
  host_->announce(snapshot());
}

void Fetcher::resume() {
  std::lock_guard<std::mutex> turn(turn_);
  auto stored = host_->load_record();
  if (!stored) return;
  auto status = host_->model_status(stored->model);
  const std::string selected = host_->selected_model_id();
  const bool ended = host_->setup_ended();
  bool fetch = false, select = false, forget = false;
  if (status && status->on_this_mac) {
    select = selected.empty();
    forget = ended || (!selected.empty() && selected != stored->model);
  } else if (status) {
    fetch = true;
  } else {
    forget = true;
  }
  log::info(kTarget,
            "Set-up was fetching the speech model {}: Launch {{ fetch: {}, select: {}, forget: {} }}",
            stored->model, fetch, select, forget);
  if (select)
    if (auto st = host_->put_to_use(stored->model); !st)
      log::error(kTarget, "Could not put {} to use: {}", stored->model, st.message());
  if (forget) host_->save_record(std::nullopt);
  if (fetch) start_setup_download(stored->model);
  host_->announce(snapshot());
}

void Fetcher::wait_idle() {
  for (;;) {
    std::vector<std::shared_future<void>> tasks;
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.wait();
  }
}

}  // namespace pravik::models
