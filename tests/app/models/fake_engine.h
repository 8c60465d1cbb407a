// A stand-in for the transcription manager's loading flag, load, unload and current model.
#pragma once

#include <mutex>

#include "app/models/model_commands.h"

namespace pravik::testing {

struct FakeEngine {
  std::mutex mutex;
  bool loading = false;
  std::optional<std::string> current;
  Status next_load;
  int loads = 0;
  int unloads = 0;

  models::EngineControl control() {
    models::EngineControl e;
    e.try_begin_load = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      if (loading) return false;
      loading = true;
      return true;
    };
    e.end_load = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      loading = false;
    };
    e.load_model = [this](const std::string& id) -> Status {
      std::lock_guard<std::mutex> lock(mutex);
      ++loads;
      if (!next_load) return next_load;
      current = id;
      return {};
    };
    e.unload_model = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++unloads;
      current.reset();
    };
    e.current_model = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return current;
    };
    e.is_loading = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return loading;
    };
    return e;
  }
};

}  // namespace pravik::testing
