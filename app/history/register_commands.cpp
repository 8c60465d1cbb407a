// The history's command bodies: thin adapters from page values to the manager.
#include "app/history/register_commands.h"

#include "app/history/descriptions.h"
#include "app/history/history_manager.h"
#include "app/history/retry.h"
#include "app/transcription/transcription_manager.h"
#include "shell/services/opener/opener.h"

namespace pravik::history {

using commands::CommandContext;
using commands::Json;
using commands::State;

namespace {

Status retry_from(CommandContext& ctx, std::int64_t id) {
  auto history = ctx.states ? ctx.states->get<HistoryManager>() : nullptr;
  auto tm = ctx.states ? ctx.states->get<transcription::TranscriptionManager>() : nullptr;
  if (!history) return make_error("The history is not available");
  if (!tm) return make_error("The speech engine is not available");
  return retry_history_entry_transcription(*history, id, retry_hooks(*tm));
}

}  // namespace

void register_history_commands(commands::CommandRegistry& r) {
  describe_history_types(r.types());
  r.bind("get_history_entries", [](std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit,
                                   State<HistoryManager> h) { return h->list_history_page(cursor, limit); });
  r.bind("toggle_history_entry_saved",
         [](std::int64_t id, State<HistoryManager> h) { return h->toggle_history_entry_saved(id); });
  r.bind("get_audio_file_path", [](const std::string& file_name, State<HistoryManager> h) {
    return h->get_audio_file_path(file_name);
  });
  r.bind("delete_history_entry",
         [](std::int64_t id, State<HistoryManager> h) { return h->delete_history_entry(id); });
  r.bind("retry_history_entry_transcription",
         [](std::int64_t id, State<HistoryManager> h, State<transcription::TranscriptionManager> tm) {
           return retry_history_entry_transcription(*h, id, retry_hooks(*tm));
         });
  r.bind("update_history_limit",
         [](std::uint64_t limit, State<HistoryManager> h) { return h->update_history_limit(limit); });
  r.bind("update_recording_retention_period", [](const std::string& period, State<HistoryManager> h) {
    return h->update_recording_retention_period(period);
  });

  // Stand-ins until the cloud and screenshot subsystems bind their own bodies over these.
  r.bind("cloud_retry", [](std::int64_t id, CommandContext& ctx) { return retry_from(ctx, id); });
  r.bind("get_stories", [](const std::vector<std::string>&) { return Json::object(); });
  r.bind("copy_story_images", [](const std::string&) -> Status {
    return make_error("This dictation has no screenshots to copy");
  });
  r.bind("open_recordings_folder", [](CommandContext& ctx) -> Status {
    auto history = ctx.states ? ctx.states->get<HistoryManager>() : nullptr;
    if (!history) return make_error("Failed to get app data directory: the history is not available");
    if (auto opened = shell::opener::open_path(history->recordings_dir()); !opened)
      return make_error("Failed to open recordings folder: " + opened.message());
    return {};
  });
}

}  // namespace pravik::history
