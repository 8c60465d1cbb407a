// What the family tests share when they hold the library to a PyTorch reference: the reference's
// files and the error measures (from the shared test support), and a model and session loaded
// through the C interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../support/reference_files.h"
#include "core/model.h"
#include "core/session.h"

namespace transcribe_test {

using namespace reference_files;

inline std::vector<int32_t> session_ids(const transcribe_session& s) {
  std::vector<int32_t> ids;
  for (const auto& t : s.tokens) ids.push_back(t.id);
  return ids;
}

// A model and its session, freed together; `m()` and `s()` see the family's own records.
template <typename Model, typename Session>
struct LoadedAs {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  LoadedAs() = default;
  LoadedAs(const LoadedAs&) = delete;
  LoadedAs& operator=(const LoadedAs&) = delete;
  ~LoadedAs() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Model& m() { return *static_cast<Model*>(model); }
  Session& s() { return *static_cast<Session*>(session); }
};

// What a suite asks of the session it loads; the rest keeps the library's defaults.
struct SessionOptions {
  int threads = 2;
  int32_t n_ctx = 0;
  uint32_t flash_attn = 0;  // the families read it as their attention or cache choice
};

// Loads on the CPU with few threads: the suites run side by side under ctest. An object rather
// than a function, so that argument-dependent lookup through LoadedAs never puts it beside a
// suite's own `load` (it would win over one whose third parameter needs a conversion).
struct LoadOnCpu {
  template <typename Loaded>
  int operator()(const std::string& path, Loaded& l, SessionOptions o = {}) const {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
    if (rc != 0) return rc;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = o.threads;
    sp.n_ctx = o.n_ctx;
    sp.flash_attn = o.flash_attn;
    return transcribe_session_init(l.model, &sp, &l.session);
  }
  template <typename Loaded>
  int operator()(const std::string& path, Loaded& l, int threads) const {
    return (*this)(path, l, SessionOptions{threads});
  }
};
inline constexpr LoadOnCpu load{};

}  // namespace transcribe_test
