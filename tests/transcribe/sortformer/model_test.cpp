// The sortformer family against the PyTorch reference (tools/sortformer): per-frame speaker
// probabilities and speaker turns of a clip of two alternating voices, run in chunks through the
// FIFO and the speaker cache, with the file's defaults and with a preset; the refusal of files that
// do not fit; the run extension; the streaming configuration; the FIFO, cache and compression
// rules; speaker turns; the batch-norm fusion and the entry points for an embedded diarizer. The
// network's pieces are the shared diarizer's (transcribe/diarizer), tested here on this family's
// fixture.
#include "core/model.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "core/registry.h"
#include "sortformer.h"
#include "transcribe.h"
#include "transcribe_graph_abort.h"

namespace dz = transcribe::diarizer;
namespace sf = transcribe::sortformer;
using transcribe_test::LogCapture;

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/sortformer_fixtures/" + name;
}

using Loaded = transcribe_test::LoadedAs<sf::SortformerModel, sf::SortformerSession>;

struct Turn {
  int64_t t0, t1;
  int32_t speaker;
  bool operator==(const Turn& o) const { return t0 == o.t0 && t1 == o.t1 && speaker == o.speaker; }
};

void PrintTo(const Turn& t, std::ostream* os) {
  *os << "[" << t.t0 << ", " << t.t1 << ") speaker " << t.speaker;
}

std::vector<Turn> read_turns(const std::string& path) {
  std::ifstream f(path);
  std::vector<Turn> out;
  Turn t{};
  while (f >> t.t0 >> t.t1 >> t.speaker) out.push_back(t);
  return out;
}

std::vector<Turn> turns_of(const transcribe_session* s) {
  std::vector<Turn> out;
  for (int i = 0; i < transcribe_n_speaker_segments(s); ++i) {
    transcribe_speaker_segment seg;
    transcribe_speaker_segment_init(&seg);
    EXPECT_EQ(transcribe_get_speaker_segment(s, i, &seg), TRANSCRIBE_OK);
    EXPECT_TRUE(std::isnan(seg.confidence));
    out.push_back({seg.t0_ms, seg.t1_ms, seg.speaker});
  }
  return out;
}

int run_with_preset(Loaded& l, const std::vector<float>& samples, uint32_t preset) {
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  ext.family_fields[0] = preset;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.ext = &ext.header;
  return transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
}

// Sets an environment variable for one scope.
struct Env {
  std::string name;
  Env(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~Env() { unsetenv(name.c_str()); }
};

dz::Model model_with_defaults(int32_t chunk, int32_t fifo, int32_t cache, int32_t period) {
  dz::Model m;
  m.hparams.chunk_len = chunk;
  m.hparams.fifo_len = fifo;
  m.hparams.spkcache_len = cache;
  m.hparams.spkcache_update_period = period;
  return m;
}

}  // namespace

// ---- the reference

class Reference : public ::testing::TestWithParam<std::pair<const char*, uint32_t>> {};

TEST_P(Reference, ProbabilitiesAndTurnsMatchChunkByChunk) {
  const std::string name = GetParam().first;
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> clip = transcribe_test::read_f32(fixture("clip.f32"));
  ASSERT_GT(clip.size(), 16000u * 9);
  const std::vector<float> want = transcribe_test::read_f32(fixture(name + ".probs.f32"));
  ASSERT_FALSE(want.empty());
  // Twice on one session: every run starts from an empty cache.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(run_with_preset(l, clip, GetParam().second), TRANSCRIBE_OK);
    const dz::StreamState& st = l.s().state;
    ASSERT_EQ(static_cast<size_t>(st.out_frames) * 4, want.size());
    ASSERT_EQ(st.out_probs.size(), want.size());
    const auto d = transcribe_test::compare(st.out_probs.data(), want.data(), want.size());
    EXPECT_LT(d.max_rel, 1e-3);
    std::ifstream cf(fixture(name + ".compressions.txt"));
    int32_t compressions = -1;
    cf >> compressions;
    EXPECT_EQ(st.compressions, compressions);
    EXPECT_EQ(turns_of(l.session), read_turns(fixture(name + ".segments.txt")));
    EXPECT_EQ(transcribe_full_text(l.session), std::string());
  }
}

INSTANTIATE_TEST_SUITE_P(Sortformer, Reference,
                         ::testing::Values(std::make_pair("default", 0u), std::make_pair("low_latency", 3u)),
                         [](const auto& param_info) { return std::string(param_info.param.first); });

TEST(SortformerReference, TheDefaultCaseExercisesTheCache) {
  std::ifstream cf(fixture("default.compressions.txt"));
  int32_t compressions = 0;
  cf >> compressions;
  EXPECT_GT(compressions, 3);
}

// ---- loading

TEST(SortformerLoad, RefusesFilesThatDoNotFit) {
  EXPECT_GE(transcribe_test::expect_listed_refusals<Loaded>(fixture("refusals.txt")), 20u);
}

TEST(SortformerLoad, AcceptsTheOptionalFormsAndSetsTheDefaults) {
  {
    Loaded l;
    ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "sortformer-test");
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "sortformer");
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_DIARIZATION), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    const dz::Model& d = l.m().diarizer;
    EXPECT_EQ(d.encoder.d_model, 32);
    EXPECT_TRUE(d.encoder.use_bias);
    EXPECT_TRUE(d.encoder.xscaling);
    EXPECT_EQ(d.encoder.att_context_left, -1);
    EXPECT_EQ(d.head.blocks.size(), 2u);
    for (const auto& layer : d.encoder_weights.layers) {
      EXPECT_NE(layer.bn_scale, nullptr);
      EXPECT_NE(layer.bn_shift, nullptr);
    }
  }
  for (const char* name : {"no-variant", "empty-variant"}) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_EQ(transcribe_test::load(fixture(std::string("accept-") + name + ".gguf"), l), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "diar_streaming_sortformer_4spk-v2.1");
  }
  {
    Loaded l;
    ASSERT_EQ(transcribe_test::load(fixture("accept-pre-ln-false.gguf"), l), TRANSCRIBE_OK);
  }
  {
    // Zero stream lengths in the file mean 188; a zero FIFO is taken as it is.
    Loaded l;
    ASSERT_EQ(transcribe_test::load(fixture("accept-stream-defaults.gguf"), l), TRANSCRIBE_OK);
    const dz::StreamConfig c = dz::resolve_stream_config(l.m().diarizer, 0);
    EXPECT_EQ(c.chunk_len, 188);
    EXPECT_EQ(c.spkcache_len, 188);
    EXPECT_EQ(c.spkcache_update_period, 188);
    EXPECT_EQ(c.fifo_len, 10);
  }
}

TEST(SortformerLoad, EmbeddedEntryPoints) {
  dz::Model d;
  EXPECT_EQ(dz::load_embedded(nullptr, nullptr, "", d), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ggml_context* weights = nullptr;
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &weights;
  gguf_context* g = gguf_init_from_file(fixture("sortformer.gguf").c_str(), gp);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(dz::load_embedded(g, nullptr, "", d), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(dz::load_embedded(g, weights, "", d), TRANSCRIBE_OK);
  EXPECT_EQ(d.hparams.max_speakers, 4);
  EXPECT_EQ(d.encoder.n_layers, 2);
  EXPECT_EQ(d.encoder_weights.layers.size(), 2u);
  EXPECT_EQ(d.encoder_weights.batch_norm.size(), 2u);
  EXPECT_EQ(d.encoder_weights.layers[0].bn_scale, nullptr);  // fused only by session_init_embedded
  EXPECT_NE(d.head.single_spk_head_w, nullptr);
  {
    // Under a prefix the names are looked up with it.
    LogCapture log;
    dz::Model other;
    EXPECT_EQ(dz::load_embedded(g, weights, "diar.", other), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_NE(log.all().find("sortformer: missing conformer tensor diar.enc.pre_encode.conv.0.weight"),
              std::string::npos);
  }
  // An embedded diarizer without layers has nothing to fuse.
  dz::Model empty;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buf = nullptr;
  EXPECT_EQ(dz::session_init_embedded(empty, nullptr, &ctx, &buf), TRANSCRIBE_OK);
  EXPECT_EQ(ctx, nullptr);
  gguf_free(g);
  ggml_free(weights);
}

TEST(SortformerLoad, FusedBatchNormOfAChannel) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  ggml_init_params ip{8 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  dz::BatchNormStats st;
  st.weight = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  st.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  st.running_mean = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  st.running_var = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const float w[2] = {1.0f, 2.0f}, b[2] = {0.0f, 0.5f}, m[2] = {2.0f, 1.0f}, v[2] = {0.0f, 3.0f};
  ggml_backend_tensor_set(st.weight, w, 0, sizeof w);
  ggml_backend_tensor_set(st.bias, b, 0, sizeof b);
  ggml_backend_tensor_set(st.running_mean, m, 0, sizeof m);
  ggml_backend_tensor_set(st.running_var, v, 0, sizeof v);
  std::vector<transcribe::fastconformer::ConformerLayer> layers(1);
  ggml_context* out_ctx = nullptr;
  ggml_backend_buffer* out_buf = nullptr;
  ASSERT_EQ(dz::fuse_batch_norm(layers, {st}, 2, cpu, &out_ctx, &out_buf), TRANSCRIBE_OK);
  float scale[2], shift[2];
  ggml_backend_tensor_get(layers[0].bn_scale, scale, 0, sizeof scale);
  ggml_backend_tensor_get(layers[0].bn_shift, shift, 0, sizeof shift);
  const float r = 1.0f / std::sqrt(1e-5f);
  EXPECT_FLOAT_EQ(scale[0], r);
  EXPECT_FLOAT_EQ(shift[0], -2.0f * r);
  EXPECT_FLOAT_EQ(scale[1], 2.0f / std::sqrt(3.0f + 1e-5f));
  EXPECT_FLOAT_EQ(shift[1], 0.5f - scale[1]);
  // Statistics of another width are refused rather than read past.
  std::vector<transcribe::fastconformer::ConformerLayer> wide(1);
  ggml_context* c2 = nullptr;
  ggml_backend_buffer* b2 = nullptr;
  EXPECT_EQ(dz::fuse_batch_norm(wide, {st}, 3, cpu, &c2, &b2), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(c2, nullptr);
  ggml_backend_buffer_free(out_buf);
  ggml_free(out_ctx);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

// ---- the run and its extension

TEST(SortformerRun, ExtensionIsCheckedBeforeAnyAudio) {
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> second(16000, 0.01f);
  EXPECT_EQ(run_with_preset(l, second, 4), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_with_preset(l, second, 0xffffffffu), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(l.s().state.out_frames, 0);
  EXPECT_EQ(transcribe_n_speaker_segments(l.session), 0);
  EXPECT_EQ(run_with_preset(l, second, 3), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().state.out_frames, 13);  // ceil(101 mel frames / 8)

  struct Case {
    size_t size;
    uint32_t kind;
    int status;
  };
  const uint32_t sfst = sf::kStreamExtKind;
  for (const Case& c : {Case{24, sfst, 0}, Case{20, sfst, 14}, Case{8, sfst, 14}, Case{24, 0x54534b50u, 1}}) {
    SCOPED_TRACE(c.size);
    transcribe_sortformer_stream_ext ext;
    transcribe_sortformer_stream_ext_init(&ext);
    ext.header.struct_size = c.size;
    ext.header.kind = c.kind;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.ext = &ext.header;
    EXPECT_EQ(sf::run_check(l.session, rp), c.status);
  }
  EXPECT_TRUE(sf::ext_supported(l.model, transcribe::EXT_RUN, sfst));
  EXPECT_FALSE(sf::ext_supported(l.model, transcribe::EXT_STREAM, sfst));
  EXPECT_FALSE(sf::ext_supported(nullptr, transcribe::EXT_RUN, sfst));
  EXPECT_FALSE(sf::ext_supported(l.model, transcribe::EXT_RUN, 0x4e524857u));
}

TEST(SortformerRun, NoStreamsAndAbortStopsTheRun) {
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_stream_begin(l.session, &rp, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // Asked at the start and before every chunk: stopping at the second chunk keeps the first.
  int calls = 0;
  transcribe_session_set_abort_callback(
      l.session, [](void* u) { return ++*static_cast<int*>(u) >= 3 ? 1 : 0; }, &calls);
  const std::vector<float> clip = transcribe_test::read_f32(fixture("clip.f32"));
  EXPECT_EQ(transcribe_run(l.session, clip.data(), static_cast<int>(clip.size()), &rp),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_EQ(l.s().state.out_frames, 6);  // the first chunk's six new frames
  EXPECT_EQ(transcribe_n_speaker_segments(l.session), 0);
  // A session of another family's model is refused.
  transcribe_session* s = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sf::SortformerModel foreign;
  EXPECT_EQ(sf::session_init(&foreign, sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// A stop seen inside a chunk's graphs ends the run with status 13, and, being asked for, logs no
// failure; with the stop taken away the same session runs to the end.
TEST(SortformerRun, AStopInsideAChunksGraphEndsTheRunWithoutAFailure) {
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const std::vector<float> clip = transcribe_test::read_f32(fixture("clip.f32"));
  const int n = static_cast<int>(clip.size());
  for (int stop_at : {1, 40}) {  // the first chunk's first graph, and a later one
    struct Stop {
      int calls, limit;
    } stop{0, stop_at};
    ASSERT_EQ(transcribe_session_set_graph_abort_callback(
                  l.session,
                  [](void* u) {
                    auto* st = static_cast<Stop*>(u);
                    return ++st->calls >= st->limit ? 1 : 0;
                  },
                  &stop),
              TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(transcribe_run(l.session, clip.data(), n, &rp), TRANSCRIBE_ERR_ABORTED) << stop_at;
    EXPECT_EQ(stop.calls, stop_at) << "the run went on after its stop was seen";
    EXPECT_TRUE(l.s().aborted);
    EXPECT_EQ(log.all().find("failed"), std::string::npos) << log.all();
  }
  ASSERT_EQ(transcribe_session_set_graph_abort_callback(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_run(l.session, clip.data(), n, &rp), TRANSCRIBE_OK);
  EXPECT_GT(transcribe_n_speaker_segments(l.session), 0);
}

TEST(SortformerRun, ChunkLoopRefusesConfigurationsItCannotRun) {
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("sortformer.gguf"), l), TRANSCRIBE_OK);
  sf::SortformerModel& m = l.m();
  const dz::Model& d = m.diarizer;
  std::vector<ggml_backend_t> backends = m.backends.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
  ASSERT_NE(sched, nullptr);
  const std::vector<float> mel(32 * 40, 0.1f);
  dz::StreamState st;
  const auto step = [&](const dz::StreamConfig& c, int frames) {
    return dz::stream_step(st, d.hparams, d.encoder, d.encoder_weights, d.head, nullptr, sched, 1, c,
                           mel.data(), 32, frames, nullptr);
  };
  dz::StreamConfig ok = dz::resolve_stream_config(d, 0);
  EXPECT_EQ(step(ok, 0), TRANSCRIBE_OK);
  EXPECT_EQ(st.out_frames, 0);
  EXPECT_EQ(step(ok, 40), TRANSCRIBE_OK);
  EXPECT_EQ(st.out_frames, 5);
  struct Case {
    const char* what;
    void (*change)(dz::StreamConfig&);
  };
  const Case cases[] = {
      {"chunk 0", [](dz::StreamConfig& c) { c.chunk_len = 0; }},
      {"cache-aware with right context", [](dz::StreamConfig& c) { c.first_chunk_frames = 10; }},
      {"negative left context", [](dz::StreamConfig& c) { c.lc = -1; }},
      {"negative fifo", [](dz::StreamConfig& c) { c.fifo_len = -5; }},
      {"empty cache", [](dz::StreamConfig& c) { c.spkcache_len = 0; }},
      {"chunk past the index range", [](dz::StreamConfig& c) { c.chunk_len = 1 << 30; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dz::StreamConfig cfg = ok;
    c.change(cfg);
    EXPECT_EQ(step(cfg, 40), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  // Cache-aware chunks: a later chunk whose subsampled frames are all dropped adds nothing.
  dz::StreamConfig aware = ok;
  aware.lc = aware.rc = 0;
  aware.first_chunk_frames = 16;
  aware.chunk_len = 1;
  aware.drop_pre_encoded = 5;
  EXPECT_EQ(step(aware, 40), TRANSCRIBE_OK);
  EXPECT_EQ(st.out_frames, 2);  // only the first chunk's two frames
  ggml_backend_sched_free(sched);
}

// ---- streaming configuration

TEST(SortformerConfig, DefaultsPresetsAndOverrides) {
  const dz::Model m = model_with_defaults(0, 7, 0, 0);
  {
    const dz::StreamConfig c = dz::resolve_stream_config(m, 0);
    EXPECT_EQ(c.chunk_len, 188);
    EXPECT_EQ(c.lc, 1);
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.fifo_len, 7);
    EXPECT_EQ(c.spkcache_len, 188);
    EXPECT_EQ(c.spkcache_update_period, 188);
    EXPECT_EQ(c.silence_frames_per_speaker, 3);
    EXPECT_FLOAT_EQ(c.silence_threshold, 0.2f);
    EXPECT_FLOAT_EQ(c.score_floor, 0.25f);
    EXPECT_FLOAT_EQ(c.recent_boost, 0.05f);
    EXPECT_FLOAT_EQ(c.strong_boost_share, 0.75f);
    EXPECT_FLOAT_EQ(c.weak_boost_share, 1.5f);
    EXPECT_FLOAT_EQ(c.min_positive_share, 0.5f);
    EXPECT_EQ(c.disabled_index, 99999);
    EXPECT_EQ(c.first_chunk_frames + c.chunk_cache_frames + c.drop_pre_encoded, 0);
  }
  struct Case {
    uint32_t preset;
    const char* env_preset;
    const char* lc;
    // chunk_len, rc, fifo_len, update_period, spkcache_len, lc
    int32_t want[6];
  };
  const Case cases[] = {
      {1, nullptr, nullptr, {340, 40, 40, 300, 188, 1}},
      {2, nullptr, nullptr, {124, 1, 124, 124, 188, 1}},
      {3, nullptr, nullptr, {6, 7, 188, 144, 188, 1}},
      {4, nullptr, nullptr, {188, 1, 7, 188, 188, 1}},
      {2, "small", nullptr, {20, 1, 10, 20, 24, 1}},
      {0, "Small", nullptr, {188, 1, 7, 188, 188, 1}},
      {3, "medium", nullptr, {6, 7, 188, 144, 188, 1}},
      {0, nullptr, "3abc", {188, 1, 7, 188, 188, 3}},
      {0, nullptr, "abc", {188, 1, 7, 188, 188, 1}},
      {0, nullptr, "  +2", {188, 1, 7, 188, 188, 2}},
      // Out of range: the value is not taken.
      {0, nullptr, "-1", {188, 1, 7, 188, 188, 1}},
      {0, nullptr, "99999999999", {188, 1, 7, 188, 188, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preset) + (c.env_preset ? c.env_preset : "") + (c.lc ? c.lc : ""));
    std::optional<Env> p, lc;
    if (c.env_preset) p.emplace("TRANSCRIBE_SORTFORMER_STREAM_PRESET", c.env_preset);
    if (c.lc) lc.emplace("TRANSCRIBE_SORTFORMER_STREAM_LC", c.lc);
    const dz::StreamConfig r = dz::resolve_stream_config(m, c.preset);
    const int32_t got[6] = {r.chunk_len, r.rc, r.fifo_len, r.spkcache_update_period, r.spkcache_len, r.lc};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.want[i]) << i;
  }
  {
    Env a("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "12");
    Env b("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "0");
    Env c("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "48");
    Env d("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "9");
    Env e("TRANSCRIBE_SORTFORMER_STREAM_RC", "0");
    Env f("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "high_latency");
    const dz::StreamConfig r = dz::resolve_stream_config(m, 1);
    EXPECT_EQ(r.chunk_len, 12);
    EXPECT_EQ(r.fifo_len, 0);
    EXPECT_EQ(r.spkcache_len, 48);
    EXPECT_EQ(r.spkcache_update_period, 9);
    EXPECT_EQ(r.rc, 0);
  }
  {
    // A chunk of zero frames or a cache of none would break the chunk loop: not taken.
    Env a("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0");
    Env b("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "-4");
    Env c("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "1000000");
    const dz::StreamConfig r = dz::resolve_stream_config(m, 0);
    EXPECT_EQ(r.chunk_len, 188);
    EXPECT_EQ(r.spkcache_len, 188);
    EXPECT_EQ(r.fifo_len, 7);
  }
}

// ---- FIFO and speaker cache

namespace {

// A state with `frames` chunk frames of width E whose embedding is the frame number, and
// probabilities p for every speaker.
struct Chunk {
  std::vector<float> emb, probs;
};

Chunk chunk_of(int32_t C, int32_t F, int32_t V, int32_t S, int32_t E, float p, float first = 0.0f) {
  Chunk c;
  for (int32_t i = 0; i < V; ++i)
    for (int32_t j = 0; j < E; ++j) c.emb.push_back(first + static_cast<float>(i));
  c.probs.assign(static_cast<size_t>(C + F + V) * static_cast<size_t>(S), p);
  return c;
}

void fill_fifo(dz::StreamState& st, int32_t F, int32_t S, int32_t E, float p) {
  st.fifo.assign(static_cast<size_t>(F) * static_cast<size_t>(E), 0.0f);
  st.fifo_probs.assign(static_cast<size_t>(F) * static_cast<size_t>(S), p);
  st.fifo_len = F;
  st.silence_mean.assign(static_cast<size_t>(E), 0.0f);
}

}  // namespace

TEST(SortformerCache, FifoPopsAtLeastTheUpdatePeriod) {
  dz::StreamConfig cfg;
  cfg.fifo_len = 188;
  cfg.spkcache_update_period = 144;
  cfg.spkcache_len = 1000;
  dz::StreamState st;
  fill_fifo(st, 185, 2, 3, 0.9f);
  const Chunk c = chunk_of(0, 185, 8, 2, 3, 0.9f);
  dz::update_fifo_and_cache(st, cfg, 2, 3, c.emb.data(), 8, c.probs.data(), 1, 1);
  EXPECT_EQ(st.cache_len, 144);
  EXPECT_EQ(st.fifo_len, 185 + 6 - 144);
  EXPECT_EQ(st.out_frames, 6);
  EXPECT_FALSE(st.keep_cache_probs);  // never past spkcache_len: not compressed, probabilities not kept
  EXPECT_EQ(st.compressions, 0);
  EXPECT_TRUE(st.cache_probs.empty());
  // The chunk's valid frames follow the FIFO: their embeddings are frames 1..6 of the chunk.
  EXPECT_FLOAT_EQ(st.fifo.back(), 6.0f);
}

TEST(SortformerCache, EmptyFifoMovesEverythingToTheCache) {
  dz::StreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_update_period = 144;
  cfg.spkcache_len = 1000;
  dz::StreamState st;
  fill_fifo(st, 0, 2, 3, 0.9f);
  for (int i = 0; i < 3; ++i) {
    const Chunk c = chunk_of(st.cache_len, 0, 5, 2, 3, 0.9f);
    dz::update_fifo_and_cache(st, cfg, 2, 3, c.emb.data(), 5, c.probs.data(), 0, 0);
    EXPECT_EQ(st.fifo_len, 0);
    EXPECT_EQ(st.cache_len, 5 * (i + 1));
  }
  // A chunk that is all context adds nothing and moves nothing.
  const Chunk c = chunk_of(st.cache_len, 0, 2, 2, 3, 0.9f);
  dz::update_fifo_and_cache(st, cfg, 2, 3, c.emb.data(), 2, c.probs.data(), 1, 1);
  EXPECT_EQ(st.cache_len, 15);
  EXPECT_EQ(st.out_frames, 15);
}

TEST(SortformerCache, SilenceProfileIsTheMeanOfSilentPoppedFrames) {
  dz::StreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_update_period = 1;
  cfg.spkcache_len = 1000;
  dz::StreamState st;
  fill_fifo(st, 0, 2, 1, 0.0f);
  // Speech only: the mean and count stay.
  Chunk speech = chunk_of(0, 0, 2, 2, 1, 0.6f, 10.0f);
  dz::update_fifo_and_cache(st, cfg, 2, 1, speech.emb.data(), 2, speech.probs.data(), 0, 0);
  EXPECT_EQ(st.silence_count, 0);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 0.0f);
  // Two silent frames (sum 0.1 < 0.2) with embeddings 4 and 5, then one with 9.
  Chunk quiet = chunk_of(st.cache_len, 0, 2, 2, 1, 0.05f, 4.0f);
  dz::update_fifo_and_cache(st, cfg, 2, 1, quiet.emb.data(), 2, quiet.probs.data(), 0, 0);
  EXPECT_EQ(st.silence_count, 2);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 4.5f);
  Chunk more = chunk_of(st.cache_len, 0, 1, 2, 1, 0.05f, 9.0f);
  dz::update_fifo_and_cache(st, cfg, 2, 1, more.emb.data(), 1, more.probs.data(), 0, 0);
  EXPECT_EQ(st.silence_count, 3);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 6.0f);
}

TEST(SortformerCache, CompressionKeepsSpeakersInOrderAndSilenceSlots) {
  // 3 speakers, cache of 24 from 40 frames: speaker s talks in frames 10s .. 10s + 9, the last ten
  // frames are silent.
  const int32_t S = 3, E = 2, N = 40, K = 24;
  dz::StreamConfig cfg;
  cfg.spkcache_len = K;
  dz::StreamState st;
  st.cache_len = N;
  st.keep_cache_probs = true;
  st.silence_mean = {-1.0f, -2.0f};
  for (int32_t f = 0; f < N; ++f) {
    st.cache.push_back(static_cast<float>(f));
    st.cache.push_back(static_cast<float>(f));
    for (int32_t s = 0; s < S; ++s) st.cache_probs.push_back(f / 10 == s ? 0.9f - 0.01f * (f % 10) : 0.05f);
  }
  dz::compress_speaker_cache(st, cfg, S, E);
  ASSERT_EQ(st.cache_len, K);
  EXPECT_EQ(st.compressions, 1);
  ASSERT_EQ(st.cache.size(), static_cast<size_t>(K * E));
  int32_t silence = 0;
  float last = -1.0f;
  int32_t last_speaker = 0;
  for (int32_t i = 0; i < K; ++i) {
    const float e = st.cache[static_cast<size_t>(i * E)];
    const float* p = &st.cache_probs[static_cast<size_t>(i * S)];
    if (e < 0.0f) {
      ++silence;
      EXPECT_FLOAT_EQ(p[0] + p[1] + p[2], 0.0f);
      continue;
    }
    const int32_t speaker = static_cast<int32_t>(e) / 10;
    EXPECT_GE(speaker, last_speaker);  // speaker-major ...
    if (speaker == last_speaker) {
      EXPECT_GT(e, last);  // ... and in time order within a speaker
    }
    last_speaker = speaker;
    last = e;
  }
  // q = 24 / 3 - 3 = 5 frames per speaker are kept; the rest are silence slots.
  EXPECT_GE(silence, S * 3);
  EXPECT_EQ(K - silence, 15);
}

TEST(SortformerCache, DisabledMarkerLiesAboveEveryEntry) {
  // 4 speakers over 25000 frames: entries run to 4 * 25003 > 99999, so the configured marker is
  // itself an entry (speaker 3, frame 24990). That frame must still be kept.
  const int32_t S = 4, E = 1, N = 25000, K = 24;
  dz::StreamConfig cfg;
  cfg.spkcache_len = K;
  dz::StreamState st;
  st.cache_len = N;
  st.keep_cache_probs = true;
  st.silence_mean = {-1.0f};
  st.cache.resize(N);
  st.cache_probs.assign(static_cast<size_t>(N) * S, 0.0f);
  for (int32_t f = 0; f < N; ++f) st.cache[static_cast<size_t>(f)] = static_cast<float>(f);
  const int32_t target = 99999 - 3 * (N + 3);
  ASSERT_EQ(target, 24990);
  st.cache_probs[static_cast<size_t>(target) * S + 3] = 0.95f;
  dz::compress_speaker_cache(st, cfg, S, E);
  int found = 0;
  for (float e : st.cache) found += e == static_cast<float>(target) ? 1 : 0;
  EXPECT_EQ(found, 1);
}

TEST(SortformerCache, TopScoreBoost) {
  const float inf = std::numeric_limits<float>::infinity();
  // 5 frames, 2 speakers; speaker 0's second place is a tie of frames 2 and 3, which goes to 2.
  std::vector<float> s = {0.0f, 1.0f, 2.0f, -inf, 1.0f, 0.5f, 1.0f, 0.2f, -1.0f, 3.0f};
  dz::boost_top_scores(s.data(), 5, 2, 2, 2.0f);
  const float b = 2.0f * 0.6931472f;
  const std::vector<float> want = {0.0f, 1.0f + b, 2.0f + b, -inf,  1.0f + b,
                                   0.5f, 1.0f,     0.2f,     -1.0f, 3.0f + b};
  EXPECT_EQ(s, want);
  // k beyond N boosts every frame, -infinity stays; k 0 does nothing.
  std::vector<float> t = {-inf, 1.0f};
  dz::boost_top_scores(t.data(), 2, 1, 10, 1.0f);
  EXPECT_EQ(t[0], -inf);
  EXPECT_FLOAT_EQ(t[1], 1.0f + 0.6931472f);
  dz::boost_top_scores(t.data(), 2, 1, 0, 1.0f);
  EXPECT_FLOAT_EQ(t[1], 1.0f + 0.6931472f);
}

// ---- speaker turns

TEST(SortformerSegments, TurnsFromProbabilities) {
  struct Case {
    const char* what;
    std::vector<float> probs;  // T x 2
    double ms;
    std::vector<Turn> want;
  };
  const std::vector<Case> cases = {
      {"frames 2..4 at 80 ms", {0, 0, 0, 0, .9f, 0, .9f, 0, .9f, 0, 0, 0}, 80.0, {{160, 400, 1}}},
      {"active to the end", {0, 0, 0, .7f, 0, .7f}, 80.0, {{80, 240, 2}}},
      {"exactly one half is inactive", {.5f, .5f, .51f, .5f}, 80.0, {{80, 160, 1}}},
      {"silence", {0, 0, .1f, .2f}, 80.0, {}},
      {"speaker by speaker, overlaps kept, gaps not merged",
       {.9f, .9f, 0, .9f, .9f, 0, .9f, .9f},
       40.0,
       {{0, 40, 1}, {80, 160, 1}, {0, 80, 2}, {120, 160, 2}}},
      {"halves round away from zero", {0, 0, .9f, 0}, 12.5, {{13, 25, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<transcribe::SpeakerSegmentResult> out;
    dz::probs_to_speaker_segments(out, c.probs.data(), static_cast<int32_t>(c.probs.size() / 2), 2, c.ms,
                                  0.5f);
    std::vector<Turn> got;
    for (const auto& r : out) {
      got.push_back({r.t0_ms, r.t1_ms, r.speaker});
      EXPECT_TRUE(std::isnan(r.confidence));
    }
    EXPECT_EQ(got, c.want);
  }
  std::vector<transcribe::SpeakerSegmentResult> out;
  const float one = 0.9f;
  dz::probs_to_speaker_segments(out, &one, 1, 0, 80.0, 0.5f);
  dz::probs_to_speaker_segments(out, &one, -1, 1, 80.0, 0.5f);
  dz::probs_to_speaker_segments(out, nullptr, 0, 1, 80.0, 0.5f);
  EXPECT_TRUE(out.empty());
}

TEST(SortformerRegistry, FamilyTableHasOnlyTheRunSlots) {
  const transcribe::FamilyOps* ops = transcribe::lookup_family("sortformer");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops, &sf::kSortformerOps);
  EXPECT_EQ(ops->run_batch, nullptr);
  EXPECT_EQ(ops->stream_begin, nullptr);
  EXPECT_NE(ops->ext_supported, nullptr);
  EXPECT_NE(ops->run_check, nullptr);
  EXPECT_EQ(ops->reserved, nullptr);
}
