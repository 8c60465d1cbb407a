// The page-bindings generator: fills a command registry and the table of every page event the way
// start-up does, lets every subsystem that describes its records and enumerations describe them,
// and writes the TypeScript module the pages import. The file is rewritten only when its bytes
// change.
//   pravik_bindings_gen <output .ts>
#include <cstdio>
#include <filesystem>

#include "app/audio/descriptions.h"
#include "app/capture/descriptions.h"
#include "app/card/descriptions.h"
#include "app/clipboard/descriptions.h"
#include "app/cloud/descriptions.h"
#include "app/commands/page_events.h"
#include "app/commands/registry.h"
#include "app/feedback/descriptions.h"
#include "app/history/descriptions.h"
#include "app/library/records.h"
#include "app/models/descriptions.h"
#include "app/paste/register_commands.h"
#include "app/recording/descriptions.h"
#include "app/settings/register_commands.h"
#include "app/shortcuts/descriptions.h"
#include "app/stats/descriptions.h"
#include "app/studio/descriptions.h"
#include "app/transcription/descriptions.h"
#include "app/updates/descriptions.h"
#include "base/atomic_file.h"
#include "base/text_file.h"
#include "tools/bindings/typescript.h"

int main(int argc, char** argv) {
  using namespace pravik;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output .ts>\n", argv[0]);
    return 2;
  }
  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  commands::EventTable events;
  if (Status s = commands::register_page_events(events, registry.types()); !s) {
    std::fprintf(stderr, "pravik_bindings_gen: %s\n", s.message().c_str());
    return 1;
  }
  // Each subsystem that describes its types for the pages adds its describer here.
  settings::describe_settings_types(registry.types());
  history::describe_history_types(registry.types());
  shortcuts::describe_shortcut_types(registry.types());
  paste::describe_paste_types(registry.types());
  feedback::describe_feedback_types(registry.types());
  models::describe_model_types(registry.types());
  stats::describe_stats_types(registry.types());
  cloud::describe_cloud_types(registry.types());
  updates::describe_update_types(registry.types());
  clipboard::describe_clipboard_types(registry.types());
  capture::describe_capture_types(registry.types());
  library::describe_library_types(registry.types());
  recording::describe_recording_session_types(registry.types());
  card::describe_card_types(registry.types());
  studio::describe_studio_types(registry.types());
  audio::describe_audio_types(registry.types());
  transcription::describe_transcription_types(registry.types());

  auto text = bindings::typescript_bindings(registry, events);
  if (!text) {
    std::fprintf(stderr, "pravik_bindings_gen: %s\n", text.message().c_str());
    return 1;
  }
  const std::filesystem::path out = argv[1];
  if (auto old = read_text_file(out); old && *old == *text) return 0;
  if (Status s = write_file_atomically(out, *text); !s) {
    std::fprintf(stderr, "pravik_bindings_gen: %s\n", s.message().c_str());
    return 1;
  }
  return 0;
}
