// Set-up's speech model: the choice the first-run page made, kept in "setup-model", downloaded in
// the background through the model manager, put to use once it is here, and forgotten when set-up
// no longer wants it. The Fetcher reaches the rest of the application only through SetupHost.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/model_manager.h"
#include "app/models/setup_model_state.h"
#include "base/result.h"

namespace pravik::models {

nlohmann::ordered_json to_json(const SetupModel& s);

struct Record {
  std::string model;
  bool chosen = false;
  friend bool operator==(const Record&, const Record&) = default;
};

// Reads the "setup-model" text: {"model": string, "chosen": bool (absent: false)}; anything else
// is no stored choice.
std::optional<Record> parse_record(const std::string& text);
std::string record_text(const Record& r);

struct ModelStatus {
  bool on_this_mac = false;
  bool downloading = false;
};

class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual std::optional<ModelStatus> model_status(const std::string& model) = 0;
  virtual Status fetch_model(const std::string& model) = 0;
  virtual void stop_download(const std::string& model) = 0;
  virtual void forget_model(const std::string& model) = 0;
  virtual Status put_to_use(const std::string& model) = 0;
  virtual std::string selected_model_id() = 0;
  virtual std::optional<Record> load_record() = 0;
  virtual void save_record(const std::optional<Record>& record) = 0;
  virtual bool setup_ended() = 0;
  virtual void announce(const SetupModel& snapshot) = 0;
  // A set-up download that failed (not one that was cancelled).
  virtual void announce_failed(const std::string& model, const std::string& error) = 0;
};

// The application's host: the model manager, the data folder and the engine, as callbacks.
struct AppHostParts {
  std::shared_ptr<models::ModelManager> manager;         // none: "The models are not ready"
  std::optional<std::filesystem::path> data_dir;         // none: nothing is stored
  std::function<Status(const std::string&)> put_to_use;  // set_active_model for the id
  std::function<void()> unload_model;                    // the engine, when a forgotten model is selected
};
std::shared_ptr<SetupHost> make_app_host(AppHostParts parts);

// True when "setup-state" in the folder holds, trimmed, exactly "ended".
bool setup_has_ended(const std::optional<std::filesystem::path>& data_dir);

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  static std::shared_ptr<Fetcher> create(std::shared_ptr<SetupHost> host);

  Result<SetupModel> want(const std::string& model, bool chosen);
  void resume();
  SetupModel snapshot();
  void start_setup_download(const std::string& model);
  SetupHost& host() { return *host_; }

  // Waits until set-up's running download task (if any) has ended; for tests and shutdown.
  void wait_idle();

 private:
  explicit Fetcher(std::shared_ptr<SetupHost> host) : host_(std::move(host)) {}
  void run_download(const std::string& model);

  std::shared_ptr<SetupHost> host_;
  std::mutex status_mutex_;
  std::optional<std::pair<std::string, std::shared_future<void>>> fetching_;
  std::optional<std::string> failed_;
  std::vector<std::shared_future<void>> tasks_;
  std::mutex turn_;  // want() and resume() run one at a time, in arrival order
};

// The process-wide Fetcher: installed once by start-up (a second install is ignored).
void install_fetcher(std::shared_ptr<Fetcher> fetcher);
std::shared_ptr<Fetcher> fetcher();

// A fresh snapshot from the process-wide Fetcher (state "none" when none is installed).
SetupModel setup_model_snapshot();

// At launch: when a set-up choice is stored, runs Fetcher::resume on a thread of its own and
// returns at once.
void resume_setup_download();

}  // namespace pravik::models
