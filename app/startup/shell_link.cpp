// Adapters between the application's commands, events and configuration and the shell's own types.
#include "app/startup/shell_link.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/config/access_lists.h"
#include "app/config/assets.h"

namespace pravik::startup {
namespace {

class DispatcherCalls final : public shell::CallHandler {
 public:
  explicit DispatcherCalls(std::shared_ptr<const commands::Dispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  void handle(shell::PageCall page) const override {
    auto reply = page.reply;
    commands::Call call;
    call.name = page.name;
    call.payload = std::move(page.payload);
    call.window_label = std::move(page.window_label);
    call.in_window = page.in_window;
    call.local_origin = page.local_origin;
    call.reply = reply;
    if (!dispatcher_->dispatch(std::move(call)))
      reply(shell::Outcome::failure(commands::not_found_text(page.name)));
  }

 private:
  std::shared_ptr<const commands::Dispatcher> dispatcher_;
};

class BridgeEvents final : public commands::EventSink {
 public:
  explicit BridgeEvents(std::shared_ptr<shell::Bridge> bridge) : bridge_(std::move(bridge)) {}
  Status deliver(const std::string& event, const commands::Json& payload,
                 const commands::EventTarget& target) override {
    return bridge_->deliver(event, payload, shell::EventTarget{target.label});
  }

 private:
  std::shared_ptr<shell::Bridge> bridge_;
};

std::mutex& page_files_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::pair<std::string, PageFiles>>& page_files() {
  static std::vector<std::pair<std::string, PageFiles>> v;
  return v;
}

}  // namespace

void add_page_files(std::string prefix, PageFiles files) {
  std::lock_guard l(page_files_mutex());
  page_files().emplace_back(std::move(prefix), std::move(files));
}

std::shared_ptr<const shell::CallHandler> dispatcher_calls(
    std::shared_ptr<const commands::Dispatcher> dispatcher) {
  return std::make_shared<DispatcherCalls>(std::move(dispatcher));
}

std::shared_ptr<commands::EventSink> bridge_events(std::shared_ptr<shell::Bridge> bridge) {
  return std::make_shared<BridgeEvents>(std::move(bridge));
}

Status service_admitted(std::string_view command, std::string_view window_label, bool local_origin) {
  if (config::ServiceAccessLists::instance().allowed(command, window_label, local_origin)) return {};
  return make_error(config::service_not_allowed_text(command));
}

shell::ShellConfig shell_config(const config::Context& context) {
  shell::ShellConfig c;
  const config::AssetTable* assets = context.assets;
  c.pages = [assets](std::string_view path) -> Result<shell::PageFile> {
    {
      std::lock_guard l(page_files_mutex());
      for (const auto& [prefix, files] : page_files())
        if (path.substr(0, prefix.size()) == prefix) return files(path.substr(prefix.size()));
    }
    if (!assets) return make_error("This build has no pages");
    auto served = config::serve_asset(*assets, path);
    if (!served) return served.error();
    return shell::PageFile{std::move(served->bytes), std::move(served->mime),
                           std::move(served->content_security_policy)};
  };
  c.service_access = service_admitted;
  c.window_icon = context.default_window_icon;
  return c;
}

void add_service_scopes(shell::ServiceEnv& env) {
  env.fs_path_admitted = config::fs_path_admitted;
  env.opener_url_admitted = config::opener_url_admitted;
}

}  // namespace pravik::startup
