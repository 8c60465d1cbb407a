// What the family tests share when they hold the library to a PyTorch reference: the reference's
// files and the error measures (from the shared test support), a model and session loaded through
// the C interface, the check of a table of model files that load or are refused, and one graph
// computed on a scheduler of its own.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../support/reference_files.h"
#include "blocks/causal_lm.h"
#include "core/model.h"
#include "core/session.h"
#include "core/threads.h"
#include "log_capture.h"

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

// A model on the backend asked for (a transcribe_backend_request) and its session.
template <typename Loaded>
int load_on(uint32_t backend, const std::string& path, Loaded& l, SessionOptions o = {}) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = backend;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = o.threads;
  sp.n_ctx = o.n_ctx;
  sp.flash_attn = o.flash_attn;
  return transcribe_session_init(l.model, &sp, &l.session);
}

// Loads on the CPU with few threads: the suites run side by side under ctest. An object rather
// than a function, so that argument-dependent lookup through LoadedAs never puts it beside a
// suite's own `load` (it would win over one whose third parameter needs a conversion).
struct LoadOnCpu {
  template <typename Loaded>
  int operator()(const std::string& path, Loaded& l, SessionOptions o = {}) const {
    return load_on(TRANSCRIBE_BACKEND_CPU, path, l, o);
  }
  template <typename Loaded>
  int operator()(const std::string& path, Loaded& l, int threads) const {
    return (*this)(path, l, SessionOptions{threads});
  }
};
inline constexpr LoadOnCpu load{};

// The model alone, on the CPU: for the tables of files whose check ends at the load.
struct LoadModelOnCpu {
  template <typename Loaded>
  int operator()(const std::string& path, Loaded& l) const {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    return transcribe_model_load_file(path.c_str(), &lp, &l.model);
  }
};
inline constexpr LoadModelOnCpu load_model{};

// Whether a file that loads must also have logged the case's message.
enum class MessageOf { Refusal, EveryLoad };

// One row of a table of model files: `load_fn(l)` loads the row's file into a fresh `Loaded` (with
// `load`, `load_model` or the suite's own loader) and gives `status`; a refused file leaves no model
// and logs `message` (a part of the line; null or empty matches any log).
template <typename Loaded, typename LoadFn>
void expect_load_outcome(LoadFn&& load_fn, int status, const char* message,
                         MessageOf check = MessageOf::Refusal) {
  LogCapture log;
  Loaded l;
  const int rc = load_fn(l);
  EXPECT_EQ(rc, status) << log.all();
  if (status != 0) {
    EXPECT_EQ(l.model, nullptr);
  }
  if (status != 0 || check == MessageOf::EveryLoad) {
    const std::string text = log.all();
    EXPECT_NE(text.find(message != nullptr ? message : ""), std::string::npos) << text;
  }
}

// A refusal table written by a reference tool: one "name|status|message" line per file, the file
// being refuse-<name>.gguf beside the list.
struct RefusalLine {
  std::string name;
  int status = 0;
  std::string message;
};

inline std::vector<RefusalLine> read_refusals(const std::string& path) {
  std::vector<RefusalLine> out;
  std::ifstream list(path);
  std::string line;
  while (std::getline(list, line)) {
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "malformed refusal line: " << line;
      continue;
    }
    out.push_back({line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
    EXPECT_NE(out.back().status, 0) << "a refusal that loads: " << out.back().name;
  }
  return out;
}

// Every file a refusal table lists, loaded as a model alone: each is refused with its status and
// message. Answers how many the table lists, for the suite to check the table was there.
template <typename Loaded>
size_t expect_listed_refusals(const std::string& list) {
  const std::string dir = list.substr(0, list.find_last_of('/') + 1);
  const std::vector<RefusalLine> lines = read_refusals(list);
  for (const RefusalLine& r : lines) {
    SCOPED_TRACE(r.name);
    expect_load_outcome<Loaded>([&](Loaded& l) { return load_model(dir + "refuse-" + r.name + ".gguf", l); },
                                r.status, r.message.c_str());
  }
  return lines.size();
}

// Positions 0 .. n-1 into an I32 input.
inline void upload_positions(ggml_tensor* positions, int n) {
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

// What a whole-prompt prefill of a causal decoder takes besides the audio: the prompt's ids, their
// positions and the causal F16 mask over the prompt.
inline void upload_prompt(ggml_tensor* ids_in, const std::vector<int32_t>& ids, ggml_tensor* positions,
                          ggml_tensor* mask) {
  const int T = static_cast<int>(ids.size());
  ggml_backend_tensor_set(ids_in, ids.data(), 0, ids.size() * sizeof(int32_t));
  upload_positions(positions, T);
  std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * static_cast<size_t>(T));
  transcribe::blocks::causal_lm::build_prefill_mask(m.data(), T, T, 0);
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

// How a graph of a test is scheduled: the scheduler's graph size, and the threads set on its
// backends (0 keeps theirs).
struct GraphRun {
  size_t graph_size = 16384;
  int threads = 0;
};

// Computes `graph` on a scheduler of its own over `backends`: `fill` uploads the inputs once the
// graph is allocated, and each tensor of `outputs` is copied to the host before the scheduler, and
// with it the buffers the outputs live in, is freed. The copies are returned in the order asked
// (F32 tensors, all their elements); empty when the graph could not be allocated or computed.
template <typename Fill>
std::vector<std::vector<float>> compute_graph(const std::vector<ggml_backend*>& backends, ggml_cgraph* graph,
                                              std::initializer_list<ggml_tensor*> outputs, Fill&& fill,
                                              GraphRun run = {}) {
  std::vector<std::vector<float>> out;
  if (graph == nullptr || backends.empty()) return out;
  for (ggml_tensor* t : outputs) {
    if (t == nullptr || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) {
      ADD_FAILURE() << "a graph output to read must be a contiguous F32 tensor";
      return out;
    }
    ggml_set_output(t);  // kept to the end rather than reused by a later node
  }
  std::vector<ggml_backend*> list = backends;
  ggml_backend_sched* sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                                     run.graph_size, false, true);
  if (sched == nullptr) return out;
  if (ggml_backend_sched_alloc_graph(sched, graph)) {
    fill();
    if (run.threads > 0) transcribe::set_backend_threads(sched, run.threads);
    if (ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS) {
      for (ggml_tensor* t : outputs) {
        std::vector<float>& v = out.emplace_back(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
      }
    }
  }
  ggml_backend_sched_free(sched);
  return out;
}

// The first `n` values of an output (a graph may compute more rows than a check reads); a shorter
// one is kept as it is, for the comparison to fail on its length.
inline std::vector<float> first_values(std::vector<float> v, size_t n) {
  if (v.size() > n) v.resize(n);
  return v;
}

// The one output of a graph, or an empty vector.
template <typename Fill>
std::vector<float> compute_graph_output(const std::vector<ggml_backend*>& backends, ggml_cgraph* graph,
                                        ggml_tensor* output, Fill&& fill, GraphRun run = {}) {
  std::vector<std::vector<float>> out = compute_graph(backends, graph, {output}, fill, run);
  return out.empty() ? std::vector<float>{} : std::move(out[0]);
}

}  // namespace transcribe_test
