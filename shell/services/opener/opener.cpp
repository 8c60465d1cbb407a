// xdg-open started as a child process; the child is reaped by a detached waiter. Pages may show only
// the application's own folders in the file manager, a few paths at a time.
#include "shell/services/opener/opener.h"

#include <gio/gio.h>

#include "base/child_process.h"
#include "base/log.h"

namespace pravik::shell::opener {
namespace {
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
constexpr std::string_view kTarget = "vakro_app_lib::shell::opener";
// Every path opens a file manager window; more than a handful at once is never a page's real need.
constexpr std::size_t kMaxRevealPaths = 4;

bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
  if (root.empty()) return false;
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The opener's own streams are the application's: what it says goes to the same log.
  auto child = ChildProcess::start(
      program, args, ChildSetup{ChildStream::inherit, ChildStream::inherit, ChildStream::inherit});
  if (!child) return make_error("Could not start " + program + ": " + child.message());
  child->detach();
  return {};
}

Status open_url(const std::string& url, const ServiceEnv& env) {
  if (!env.opener_url_admitted || !env.opener_url_admitted(url))
    return make_error("Not allowed to open url " + url);
  return spawn_detached(kXdgOpen, {url});
}

Status open_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return make_error("Not allowed to open a relative path: " + path.string());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return make_error("There is nothing at " + path.string());
  return spawn_detached(kXdgOpen, {path.string()});
}

Status reveal(const std::filesystem::path& path) {
  if (!path.is_absolute()) return make_error("Not allowed to show a relative path: " + path.string());
  std::error_code ec;
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return open_path(folder);
}

Status show_in_file_manager(const std::filesystem::path& path) {
  if (!path.is_absolute()) return make_error("Not allowed to show a relative path: " + path.string());
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      g_free(uri);
      if (reply) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  }
  log::info(kTarget, "No file manager showed {} ({}); opening its folder.", path.string(),
            err ? err->message : "no session bus");
  if (err) g_error_free(err);
  return reveal(path);
}

bool owned_path(const std::filesystem::path& path, const std::vector<std::filesystem::path>& owned_dirs) {
  if (!path.is_absolute()) return false;
  // Links and ".." are resolved first, so neither leads out of an owned folder.
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  for (const auto& root : owned_dirs) {
    if (inside(p, root)) return true;
  }
  return false;
}

void register_service(ServiceRegistry& services, const ServiceEnv& env) {
  std::vector<std::filesystem::path> owned = {env.app_data_dir, env.log_dir};
  services.add("opener", [env, owned = std::move(owned)](ServiceCall call) {
    auto done = [&](const Status& s) {
      call.reply(s ? Outcome::success(nullptr) : Outcome::failure(s.message()));
    };
    if (call.command == "open_url") {
      if (!call.args.is_object() || !call.args.contains("url") || !call.args["url"].is_string())
        return call.reply(Outcome::failure("open_url needs a url"));
      return done(open_url(call.args["url"].get<std::string>(), env));
    }
    if (call.command == "reveal_item_in_dir") {
      if (!call.args.is_object() || !call.args.contains("paths") || !call.args["paths"].is_array())
        return call.reply(Outcome::failure("reveal_item_in_dir needs a list of paths"));
      const auto& paths = call.args["paths"];
      if (paths.size() > kMaxRevealPaths)
        return call.reply(Outcome::failure("reveal_item_in_dir shows at most " +
                                           std::to_string(kMaxRevealPaths) + " paths at a time"));
      // Every path is checked before any window opens, so a refused call shows nothing.
      for (const auto& p : paths) {
        if (!p.is_string()) return call.reply(Outcome::failure("reveal_item_in_dir needs a list of paths"));
        const std::string path = p.get<std::string>();
        if (!owned_path(path, owned))
          return call.reply(
              Outcome::failure("Not allowed to show a path outside the application's folders: " + path));
      }
      for (const auto& p : paths) {
        if (Status s = reveal(p.get<std::string>()); !s) return done(s);
      }
      return done({});
    }
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::opener
