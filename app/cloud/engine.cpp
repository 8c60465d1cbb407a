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

namespace pravik::cloud {
namespace {

constexpr const char* kFile = "brindlewave-dictation.json";

std::mutex g_engine_mutex;
std::optional<SpeechEngine> g_engine;

}  // namespace

std::string_view engine_name(SpeechEngine engine) {
  switch (engine) {
    case SpeechEngine::mac:
      return "mac";
    case SpeechEngine::deepgram:
      return "deepgram";
    case SpeechEngine::minutes:
      return "minutes";
  }
  return "mac";
}

std::optional<SpeechEngine> engine_from_name(std::string_view name) {
  if (name == "mac") return SpeechEngine::mac;
  if (name == "deepgram") return SpeechEngine::deepgram;
  if (name == "minutes") return SpeechEngine::minutes;
  return std::nullopt;
}

std::optional<SpeechEngine> parse_engine_file(std::string_view text) {
  try {
    const auto j = json_read::parse(text);
    const auto* e = json_read::member(j, "engine");
    if (!e || !e->is_string()) return std::nullopt;
    return engine_from_name(e->get<std::string>());
  } catch (const json_read::Failure&) {
    return std::nullopt;
  }
}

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
  emit_to_main("cloud-changed");
  return {};
}

Status choose_engine(SpeechEngine engine) {
  if (engine == SpeechEngine::minutes && !maker_identity()) return make_error("noMachine");
  if (engine == SpeechEngine::deepgram && !has_deepgram_key()) return make_error("noKey");
  (void)stored_engine();
  if (Status s = write_engine(engine); !s) return s;
  clear_cloud_problem();
  if (engine == SpeechEngine::minutes) std::thread([] { (void)refresh_balance(); }).detach();
  return {};
}

void reset_engine_cache_for_tests() {
  std::lock_guard l(g_engine_mutex);
  g_engine.reset();
}

}  // namespace pravik::cloud
