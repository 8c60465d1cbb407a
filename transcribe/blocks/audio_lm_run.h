// What the runs of the audio-language-model families share around their graphs: a fresh compute
// context for each graph, the session's scheduler made once over the model's backends, and the
// transcript trimmed of white space at both ends.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace transcribe::blocks::audio_lm {

// Frees `ctx` and makes a context of `mib` MiB for tensor descriptors only; false when it cannot.
inline bool fresh_compute_ctx(ggml_context*& ctx, size_t mib) {
  if (ctx != nullptr) ggml_free(ctx);
  ggml_init_params ip{mib << 20, nullptr, true};
  ctx = ggml_init(ip);
  return ctx != nullptr;
}

// Makes the scheduler over `backends` (`graph_nodes` graph nodes, not parallel) when there is none yet.
inline bool ensure_sched(ggml_backend_sched_t& sched, std::vector<ggml_backend_t> backends,
                         size_t graph_nodes = 16384) {
  if (sched != nullptr) return true;
  sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_nodes,
                                 false, true);
  return sched != nullptr;
}

// White space as the C library's isspace decides, cut from both ends.
inline std::string trim_space(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

}  // namespace transcribe::blocks::audio_lm
