// GtkMessageDialog and GtkFileChooserNative behind the dialog service, and the save and folder
// choosers that native code asks for from its worker threads.
#include "shell/services/dialogs/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::shell::dialogs {
namespace {

Status need_display() {
  if (!Shell::current()) return make_error("Dialogs need a display");
  if (!on_main_thread()) return make_error("Dialogs open on the main thread only");
  return {};
}

GtkWindow* parent() {
  Shell* s = Shell::current();
  GtkWidget* w = s ? s->native_window("main") : nullptr;
  return w && gtk_widget_get_visible(w) ? GTK_WINDOW(w) : nullptr;
}

GtkMessageType message_type(Kind k) {
  switch (k) {
    case Kind::warning:
      return GTK_MESSAGE_WARNING;
    case Kind::error:
      return GTK_MESSAGE_ERROR;
    case Kind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

// The one save chooser, for both ways of asking: it confirms before it replaces a file, offers the
// filters, and starts in `folder` with `name` proposed, each where given.
GtkFileChooserNative* new_save_chooser(const char* title, GtkWindow* over, const char* accept,
                                       const char* cancel, const std::vector<Filter>& filters,
                                       const std::optional<std::filesystem::path>& folder,
                                       const std::optional<std::string>& name) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, over, GTK_FILE_CHOOSER_ACTION_SAVE, accept, cancel);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  if (name) gtk_file_chooser_set_current_name(chooser, name->c_str());
  add_filters(chooser, filters);
  return dialog;
}

Kind kind_of(const Json& args) {
  std::string k = args.is_object() && args.contains("kind") && args["kind"].is_string()
                      ? args["kind"].get<std::string>()
                      : "";
  return k == "warning" ? Kind::warning : k == "error" ? Kind::error : Kind::info;
}

std::string text_of(const Json& args, const char* key, std::string fallback = "") {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                         : fallback;
}

std::vector<Filter> filters_of(const Json& options) {
  std::vector<Filter> out;
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return out;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    Filter filter;
    filter.name = text_of(f, "name");
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

Result<bool> ask(const std::string& title, const std::string& text, Kind kind, const std::string& yes,
                 const std::string& no) {
  if (Status s = need_display(); !s) return s.error();
  GtkWidget* d = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_NONE,
                                        "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(d), no.c_str(), GTK_RESPONSE_NO, yes.c_str(), GTK_RESPONSE_YES, nullptr);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return r == GTK_RESPONSE_YES;
}

Status message(const std::string& title, const std::string& text, Kind kind) {
  if (Status s = need_display(); !s) return s;
  GtkWidget* d = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return {};
}

Result<std::optional<std::vector<std::filesystem::path>>> open_files(const std::string& title, bool multiple,
                                                                     bool directory,
                                                                     const std::vector<Filter>& filters) {
  if (Status s = need_display(); !s) return s.error();
  GtkFileChooserNative* c = gtk_file_chooser_native_new(
      title.c_str(), parent(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(c), multiple);
  add_filters(GTK_FILE_CHOOSER(c), filters);
  std::optional<std::vector<std::filesystem::path>> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(c)) == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c));
    for (GSList* l = files; l; l = l->next) {
      out->emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  g_object_unref(c);
  return out;
}

Result<std::optional<std::filesystem::path>> save_file(const std::string& title,
                                                       const std::optional<std::filesystem::path>& suggested,
                                                       const std::vector<Filter>& filters) {
  if (Status s = need_display(); !s) return s.error();
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
  if (suggested) {
    if (suggested->has_parent_path()) folder = suggested->parent_path();
    name = suggested->filename().string();
  }
  GtkFileChooserNative* c =
      new_save_chooser(title.c_str(), parent(), nullptr, nullptr, filters, folder, name);
  std::optional<std::filesystem::path> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(c)) == GTK_RESPONSE_ACCEPT) {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
    if (f) out = std::filesystem::path(f);
    g_free(f);
  }
  g_object_unref(c);
  return out;
}

namespace {

// One asked path: the answer comes through the chooser's response, so the main loop goes on
// meanwhile instead of turning inside a nested loop.
struct SaveAsk {
  std::promise<Result<std::optional<std::filesystem::path>>> answer;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* ask = static_cast<SaveAsk*>(data);
  Result<std::optional<std::filesystem::path>> chosen = std::optional<std::filesystem::path>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::optional(std::filesystem::path(name));
      g_free(name);
    } else {
      chosen = make_error("The chosen place is not a file on this computer");
    }
  }
  ask->answer.set_value(std::move(chosen));
  delete ask;
  g_object_unref(dialog);
}

}  // namespace

Result<std::optional<std::filesystem::path>> ask_save_path(const SaveRequest& request) {
  auto* ask = new SaveAsk;
  auto future = ask->answer.get_future();
  const bool posted = post_to_main([ask, request] {
    Shell* s = Shell::current();
    GtkWidget* over = s && !request.parent.empty() ? s->native_window(request.parent) : nullptr;
    std::error_code ec;
    std::optional<std::filesystem::path> folder;
    if (request.start_folder && std::filesystem::is_directory(*request.start_folder, ec))
      folder = request.start_folder;
    GtkFileChooserNative* dialog =
        new_save_chooser(request.title.empty() ? nullptr : request.title.c_str(),
                         over && gtk_widget_get_visible(over) ? GTK_WINDOW(over) : nullptr, "_Save",
                         "_Cancel", request.filters, folder, request.proposed_name);
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), ask);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) {
    delete ask;
    return make_error("channel closed");
  }
  return future.get();
}

namespace {

struct FolderAsk {
  std::promise<std::optional<std::filesystem::path>> answer;
  bool answered = false;  // under g_folder_asks_mutex
};

// The folder choosers on screen, so that quitting can answer them.
std::mutex g_folder_asks_mutex;
std::vector<std::shared_ptr<FolderAsk>> g_folder_asks;

// Under g_folder_asks_mutex.
void answer_folder(FolderAsk& ask, std::optional<std::filesystem::path> chosen) {
  if (ask.answered) return;
  ask.answered = true;
  ask.answer.set_value(std::move(chosen));
}

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* held = static_cast<std::shared_ptr<FolderAsk>*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  {
    std::lock_guard l(g_folder_asks_mutex);
    answer_folder(**held, std::move(chosen));
    std::erase(g_folder_asks, *held);
  }
  delete held;
  g_object_unref(dialog);
}

}  // namespace

Result<std::optional<std::filesystem::path>> ask_folder(const FolderRequest& request) {
  auto ask = std::make_shared<FolderAsk>();
  auto future = ask->answer.get_future();
  {
    std::lock_guard l(g_folder_asks_mutex);
    g_folder_asks.push_back(ask);
  }
  const bool posted = post_to_main([ask, request] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    request.accept.empty() ? nullptr : request.accept.c_str(), nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    std::error_code ec;
    if (request.start_folder && std::filesystem::is_directory(*request.start_folder, ec))
      gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), new std::shared_ptr<FolderAsk>(ask));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) {
    std::lock_guard l(g_folder_asks_mutex);
    std::erase(g_folder_asks, ask);
    return make_error("channel closed");
  }
  // The user takes as long as they like; nothing else waits on this task.
  return future.get();
}

void answer_open_folder_choosers() {
  std::lock_guard l(g_folder_asks_mutex);
  for (auto& ask : g_folder_asks) answer_folder(*ask, std::nullopt);
  g_folder_asks.clear();
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("dialog", [](ServiceCall call) {
    const Json& a = call.args;
    const std::string title = text_of(a, "title", "Pravik");
    if (call.command == "ask" || call.command == "confirm") {
      bool ask_kind = call.command == "ask";
      auto r = ask(title, text_of(a, "message"), kind_of(a),
                   text_of(a, ask_kind ? "yesButtonLabel" : "okButtonLabel", ask_kind ? "Yes" : "OK"),
                   text_of(a, ask_kind ? "noButtonLabel" : "cancelButtonLabel", ask_kind ? "No" : "Cancel"));
      return call.reply(r ? Outcome::success(*r) : Outcome::failure(r.message()));
    }
    if (call.command == "message") {
      Status s = message(title, text_of(a, "message"), kind_of(a));
      return call.reply(s ? Outcome::success(nullptr) : Outcome::failure(s.message()));
    }
    const Json options = a.is_object() && a.contains("options") ? a["options"] : Json::object();
    if (call.command == "open") {
      bool multiple = options.value("multiple", false), directory = options.value("directory", false);
      auto r = open_files(text_of(options, "title", title), multiple, directory, filters_of(options));
      if (!r) return call.reply(Outcome::failure(r.message()));
      if (!*r) return call.reply(Outcome::success(nullptr));
      Json paths = Json::array();
      for (const auto& p : **r) paths.push_back(p.string());
      return call.reply(Outcome::success(multiple ? paths : (paths.empty() ? Json(nullptr) : paths[0])));
    }
    if (call.command == "save") {
      std::optional<std::filesystem::path> suggested;
      if (auto d = text_of(options, "defaultPath"); !d.empty()) suggested = d;
      auto r = save_file(text_of(options, "title", title), suggested, filters_of(options));
      if (!r) return call.reply(Outcome::failure(r.message()));
      return call.reply(Outcome::success(*r ? Json((*r)->string()) : Json(nullptr)));
    }
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::dialogs
