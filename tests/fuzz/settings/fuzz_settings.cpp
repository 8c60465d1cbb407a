// Settings stores after a crash or a hand edit. The bytes are the whole store file: the loader over
// the real file must never fail, and the record it salvages must be one it can store and read back.
// When the bytes parse as JSON the salvage and the plain reader also see them (as the store and as
// its "settings" member).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/config/app_dirs.h"
#include "app/settings/json_form.h"
#include "app/settings/settings.h"
#include "base/log.h"
#include "fuzz_input.h"
#include "platform/secrets/secrets.h"
#include "shell/services/store/store.h"

namespace fs = std::filesystem;
using namespace pravik;

namespace {

fs::path g_store_file;

void set_up() {
  const fs::path root = fuzz_scratch_folder("settings");
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  settings::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  // The kept copy is refreshed by a detached thread; keep it from racing the next input's file.
  settings::set_keeper_delay(std::chrono::hours(24));
  auto data = app_data_dir();
  if (!data.ok()) std::abort();
  fs::create_directories(*data);
  g_store_file = *data / settings::kStoreFileName;
  static const bool removed = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_store_file.parent_path().parent_path().parent_path(), ec);
    });
    return true;
  }();
  (void)removed;
}

void check_round_trip(const settings::AppSettings& s) {
  auto again = settings::read_app_settings(settings::settings_to_value(s));
  if (!again.ok()) {
    std::fprintf(stderr, "salvaged settings do not read back: %s\n", again.message().c_str());
    std::abort();
  }
  // The keys live in the credential store; the stored form always carries an empty map.
  again->post_process_api_keys = s.post_process_api_keys;
  if (!(*again == s)) {
    const auto a = settings::settings_to_reply(s), b = settings::settings_to_reply(*again);
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || b[it.key()] != it.value())
        std::fprintf(stderr, "%s: %s then %s\n", it.key().c_str(), it.value().dump().c_str(),
                     b.contains(it.key()) ? b[it.key()].dump().c_str() : "(missing)");
    std::fprintf(stderr, "salvaged settings read back different\n");
    std::abort();
  }
  (void)settings::serialize_app_settings(s);
}

void on_json(const settings::Json& j) {
  for (const settings::Json* stored :
       {&j, j.is_object() && j.contains("settings") ? &j["settings"] : nullptr}) {
    if (!stored) continue;
    settings::AppSettings s = settings::salvage_settings(*stored);
    (void)settings::apply_settings_migrations(s, *stored);
    (void)settings::ensure_post_process_defaults(s);
    check_round_trip(s);
    auto plain = settings::read_app_settings(*stored);
    if (plain.ok()) (void)settings::settings_to_reply(*plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Silence the loader's warnings about the damage it repairs: a sink that takes nothing.
  log::add_sink([](log::Level, std::string_view) { return false; }, [](const log::Record&) {});
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  auto j = settings::Json::parse(begin, begin + size, nullptr, false);
  if (!j.is_discarded()) on_json(j);

  shell::store::reset_for_tests();
  {
    std::ofstream out(g_store_file, std::ios::binary | std::ios::trunc);
    out.write(begin, std::streamsize(size));
  }
  std::error_code ec;
  fs::remove(g_store_file.string() + ".last-good", ec);
  settings::AppSettings loaded = settings::load_settings();
  check_round_trip(loaded);
  shell::store::reset_for_tests();
  return 0;
}
