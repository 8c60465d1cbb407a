// The engine choice, its file and its cache.
#include "app/cloud/engine.h"

#include <mutex>
#include <thread>

#include "app/cloud/balance.h"
#include "app/cloud/borrow.h"
#include "app/cloud/env.h"
#include "app/cloud/json_read.h"
#include "app/cloud/key.h"
#include "app/cloud/problems.h"
#include "base/atomic_file.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"

namespace pravik::cloud {
namespace {

constexpr const char* kFile = "brindlewave-dictation.json";

std::mutex g_engine_mutex;
std::optional<SpeechEngine> g_engine;

}  // namespace

SpeechEngine stored_engine() {
  SpeechEngine e;
  {
    std::lock_guard l(g_engine_mutex);
    if (!g_engine) {
      std::optional<SpeechEngine> read;
      if (auto dir = data_folder())
        if (auto text = read_text_file(*dir / kFile)) read = parse_engine_file(*text);
      g_engine = read.value_or(SpeechEngine::mac);
    }
    e = *g_engine;
  }
  return e == SpeechEngine::minutes ? SpeechEngine::mac : e;
}

Status write_engine(SpeechEngine engine) {
  auto dir = data_folder();
  if (!dir) return make_error("no folder for the app's data");
  // Through a temporary file and a rename, so that a crash never leaves half a choice behind.
  const std::string text = R"({"engine":")" + std::string(engine_name(engine)) + R"("})";
  if (Status s = write_file_atomically(*dir / kFile, text); !s) return s;
  {
    std::lock_guard l(g_engine_mutex);
    g_engine = engine;
  }
  if (engine != SpeechEngine::mac) clear_minutes_borrowed();
  emit_cloud_changed();
  return {};
}

Status choose_engine(SpeechEngine engine) {
  if (engine == SpeechEngine::minutes && !maker_identity()) return make_error("noMachine");
  if (engine == SpeechEngine::deepgram && !has_deepgram_key()) return make_error("noKey");
  (void)stored_engine();
  if (Status s = write_engine(engine); !s) return s;
  clear_cloud_problem();
  if (engine == SpeechEngine::minutes)
    (void)try_detach_thread("the minutes' balance", [] { (void)refresh_balance(); });
  return {};
}

Status choose_engine_named(std::string_view name) {
  auto engine = engine_from_name(name);
  if (!engine) return make_error("there is no speech engine named " + std::string(name));
  return choose_engine(*engine);
}

void reset_engine_cache_for_tests() {
  std::lock_guard l(g_engine_mutex);
  g_engine.reset();
}

}  // namespace pravik::cloud
