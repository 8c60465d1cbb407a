// JSON store files after a crash or a hand edit: the key-value store's reader, the launch rescue's
// check and its pass over a folder holding the damaged file, and the setup-model record. None may
// crash; what the rescue accepts the store must open, and a record read back must write the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/models/setup_model.h"
#include "app/settings/settings_rescue.h"
#include "base/log.h"
#include "fuzz_input.h"
#include "shell/services/store/store.h"

namespace fs = std::filesystem;
using namespace pravik;

namespace {

fs::path g_root;

void write(const fs::path& p, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::add_sink([](log::Level, std::string_view) { return false; }, [](const log::Record&) {});
  g_root = fuzz_scratch_folder("store");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  const fs::path folder = g_root / "data";
  fs::remove_all(folder, ec);
  fs::create_directories(folder);

  // The store's own reader.
  const fs::path file = folder / "store.json";
  write(file, data, size);
  const bool object = settings::holds_json_object(file);
  {
    auto store = shell::store::get_store(file);
    if (object && !store.ok()) fail("the rescue accepts a file the store refuses");
    if (store.ok()) {
      (void)(*store)->get("settings");
      (void)(*store)->get("");
    }
    shell::store::reset_for_tests();
  }

  // The launch pass over a guarded store found in this state, with and without a kept copy.
  const fs::path guarded = folder / settings::kGuardedStores[0];
  write(guarded, data, size);
  settings::rescue_damaged_stores_in(folder);
  (void)settings::take_settings_rescue_notice();
  write(guarded, data, size);
  {
    std::ofstream(folder / (std::string(settings::kGuardedStores[0]) + settings::kLastGoodSuffix))
        << "{\"settings\":{}}";
  }
  settings::rescue_damaged_stores_in(folder);
  (void)settings::take_settings_rescue_notice();
  if (!settings::holds_json_object(guarded) && fs::exists(guarded))
    fail("the rescue left a damaged store in place");

  // The setup-model record.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto record = models::parse_record(text)) {
    auto again = models::parse_record(models::record_text(*record));
    if (!again || !(*again == *record)) fail("a setup-model record does not read back");
  }
  return 0;
}
