#!/usr/bin/env python3
# scripts/check-layers on small trees: a model family that makes, frees or drives the tensor scheduler
# or computes its log-mel front end itself is named with its line, the shared run steps and the shared
# folders may, words in strings and comments are no call, and includes across the layers are judged as
# before.
# Usage: check_layers_test.py CHECK_LAYERS_SCRIPT
import sys

from check_trees import Trees, finish, judge_lines, run

# A family's header that holds its front end, as the families' model records do.
FAMILY_HEADER = ("transcribe/fam/fam.h",
                 "struct Model {\n  std::optional<blocks::MelFrontend> frontend;\n  LogMel log_mel;\n};\n")

# (file, one line of it, whether the check must name it)
CASES = [
    ("transcribe/fam/fam_run.cpp", "ggml_backend_sched_alloc_graph(s.sched, gf);", True),
    ("transcribe/fam/fam_run.cpp", "ggml_backend_sched_reset(s.sched);", True),
    ("transcribe/fam/fam_run.cpp", "if (ggml_backend_sched_graph_compute_async(sched, gf) != 0) return 8;", True),
    ("transcribe/fam/fam_run.cpp", "m.frontend->compute(samples, n, mel, n_mels, n_frames);", True),
    ("transcribe/fam/fam_run.cpp", "(*m.frontend).compute(samples, n, mel, n_mels, n_frames);", True),
    ("transcribe/fam/fam_run.cpp", "const int rc = blocks::MelFrontend::compute(samples, n, mel, b, t);", True),
    ("transcribe/fam/fam_batch.cpp",
     "int f(const blocks::MelFrontend& fe) { return fe.compute(x, n, mel, b, t); }", True),
    # Nor does a family make or free its scheduler, by a call or as a deleter.
    ("transcribe/fam/fam_run.cpp", "ggml_backend_sched_t sched = ggml_backend_sched_new(b, nullptr, 1, 8, false, true);",
     True),
    ("transcribe/fam/fam_stream.cpp", "    s.sched = ggml_backend_sched_new(backends.data(), nullptr, n, 8192, false,",
     True),
    ("transcribe/fam/fam_session.h", "  ~Session() { ggml_backend_sched_free(sched); }", True),
    ("transcribe/fam/fam_run.cpp",
     "std::unique_ptr<ggml_backend_sched, decltype(&ggml_backend_sched_free)> owned(s, ggml_backend_sched_free);",
     True),
    # Let through: the shared steps, a front end of another type, the shared folders, and words.
    ("transcribe/fam/fam_run.cpp", "rc = family::log_mel(*m.frontend, samples, n, s, mel, b, t, \"fam run\");",
     False),
    ("transcribe/fam/fam_run.cpp", "rc = family::alloc_graph(s.sched, gf, \"fam run: alloc failed\");", False),
    ("transcribe/fam/fam_run.cpp", "rc = m.log_mel.compute(samples, n, feats, T, threads);", False),
    ("transcribe/fam/fam_run.cpp",
     "if (!family::open_scheduler(s.sched, m.backends.backends, s.n_threads, \"fam: no scheduler\", 8192))", False),
    ("transcribe/fam/fam_run.cpp", "if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192)) {", False),
    ("transcribe/fam/fam_run.cpp", "log(\"fam run: ggml_backend_sched_new failed\");  // ggml_backend_sched_free(", False),
    ("transcribe/fam/fam_model.cpp", "void close(Session& s) { safe_sched_free(s.sched); }", False),
    ("transcribe/family/run.cpp", "sched = ggml_backend_sched_new(list.data(), nullptr, n, graph_nodes, false, true);",
     False),
    ("transcribe/blocks/audio_lm_run.h", "  sched = ggml_backend_sched_new(backends.data(), nullptr, n, graph_nodes,",
     False),
    ("transcribe/core/backend.cpp", "guarded_free(\"sched\", [&] { ggml_backend_sched_free(sched); });", False),
    ("transcribe/fam/fam_run.cpp", "log(\"frontend->compute( failed\");  // ggml_backend_sched_reset( in words", False),
    ("transcribe/family/run.cpp", "if (ggml_backend_sched_alloc_graph(sched, graph)) return true;", False),
    ("transcribe/family/run.cpp", "const int rc = fe.compute(samples, n, mel, n_mels, n_frames, how.n_threads);",
     False),
    ("transcribe/blocks/mel_frontend.cpp", "int MelFrontend::compute(const float* s, int64_t n) const {", False),
]


def main():
    script = sys.argv[1]
    trees = Trees("check-layers-")
    make_tree = trees.make
    failures = judge_lines(script, trees, CASES, {FAMILY_HEADER[0]: FAMILY_HEADER[1]})
    # Another family's front end name means nothing here: only the family's own declarations count.
    root = make_tree({FAMILY_HEADER[0]: FAMILY_HEADER[1],
                      "transcribe/other/other_run.cpp": "int x;\nfrontend->compute(graph);\n"})
    code, out = run(script, root)
    if code != 0 or out:
        failures.append(f"a name another family declares was named\n{out}")
    # The include rules still hold beside the family rules.
    root = make_tree({"tensor/src/a.cpp": '#include "transcribe/core/model.h"\n',
                      "transcribe/core/model.h": "int y;\n"})
    code, out = run(script, root)
    if code != 1 or "tensor/src/a.cpp:1:" not in out:
        failures.append(f"an include up the layers was let through\n{out}")
    return finish("check_layers_test", trees, failures, len(CASES) + 2)


if __name__ == "__main__":
    sys.exit(main())
