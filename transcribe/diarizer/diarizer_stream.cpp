// The chunked diarizer: each chunk's mel frames go through the subsampling alone, then the rest of
// the network runs on speaker cache + FIFO + the new frames, and the FIFO and cache are updated
// from the speaker probabilities. Cached and FIFO frames stay pre-encoded, so a chunk costs what
// C + F + V frames cost, whatever the length of the audio.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/graph_util.h"
#include "blocks/rel_pos.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "diarizer.h"

namespace transcribe::diarizer {

namespace {

constexpr size_t kChunkCtxBytes = 32u << 20;
constexpr int kGraphNodes = 8192;

size_t sz(int64_t v) {
  return static_cast<size_t>(v < 0 ? 0 : v);
}

struct ConvFlags {
  uint8_t direct_pw = 1;
  uint8_t direct_dw_pre = 1;
  uint8_t direct_dw = 1;
};

ConvFlags conv_flags(const char* backend_name) {
  ConvFlags f;
  f.direct_pw = blocks::use_direct_pw_conv(backend_name) ? 1 : 0;
  f.direct_dw_pre = static_cast<uint8_t>(
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", 1));
  const bool metal = backend_name != nullptr && (std::strstr(backend_name, "Metal") != nullptr ||
                                                 std::strstr(backend_name, "metal") != nullptr);
  f.direct_dw = static_cast<uint8_t>(
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", metal ? 0 : 1));
  return f;
}

void reset_cache_state(StreamState& st, int32_t E) {
  st.cache.clear();
  st.cache_probs.clear();
  st.fifo.clear();
  st.fifo_probs.clear();
  st.out_probs.clear();
  st.cache_len = st.fifo_len = st.out_frames = st.silence_count = st.compressions = 0;
  st.keep_cache_probs = false;
  st.silence_mean.assign(sz(E), 0.0f);
}

bool compute(ggml_backend_sched* sched, ggml_cgraph* graph, int n_threads) {
  set_backend_threads(sched, n_threads);
  return ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
}

}  // namespace

StreamState::~StreamState() {
  if (chunk_ctx != nullptr) ggml_free(chunk_ctx);
}

void fill_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t rows,
                        int32_t width) {
  if (rows < 1 || width < 2) {
    table.assign(sz(rows) * sz(width), 0.0f);
    inv_freq.clear();
    return;
  }
  blocks::relative_position_table(table, inv_freq, width, rows, (rows - 1) / 2);
}

ggml_tensor* build_transformer_block(ggml_context* ctx, const TransformerBlock& b, ggml_tensor* x, int32_t W,
                                     int32_t H, int32_t T) {
  if (ctx == nullptr || x == nullptr || H < 1 || W % H != 0) return nullptr;
  const int64_t h = W / H;
  const float scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(h)));
  const auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* p = blocks::linear(ctx, w, x, bias);
    p = ggml_reshape_3d(ctx, p, h, H, T);
    return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));  // [h, T, H]
  };
  ggml_tensor* q = ggml_scale(ctx, heads(b.q_w, b.q_b), scale);
  ggml_tensor* k = ggml_scale(ctx, heads(b.k_w, b.k_b), scale);
  ggml_tensor* v = blocks::linear(ctx, b.v_w, x, b.v_b);
  v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, h, H, T), 1, 2, 0, 3));  // [T, h, H]
  ggml_tensor* scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));                    // [T_k, T_q, H]
  ggml_tensor* att = ggml_mul_mat(ctx, v, scores);                                      // [h, T_q, H]
  att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), W, T);
  att = blocks::linear(ctx, b.out_w, att, b.out_b);
  ggml_tensor* y = blocks::layer_norm(ctx, ggml_add(ctx, x, att), b.norm_1_w, b.norm_1_b, 1e-5f);
  ggml_tensor* z = blocks::linear(ctx, b.ff_out_w,
                                  ggml_relu(ctx, blocks::linear(ctx, b.ff_in_w, y, b.ff_in_b)), b.ff_out_b);
  return blocks::layer_norm(ctx, ggml_add(ctx, y, z), b.norm_2_w, b.norm_2_b, 1e-5f);
}

namespace {

// One chunk's span of mel frames: [start, end) with its context, the next chunk's first frame,
// the encoder frames of left and right context, and the pre-encoded frames to drop.
struct ChunkSpan {
  int32_t start = 0, end = 0, next = 0, lc_e = 0, rc_e = 0, drop = 0;
};

ChunkSpan chunk_span(const StreamConfig& cfg, int32_t d, int32_t g, int32_t n_frames, bool first) {
  ChunkSpan c;
  if (cfg.first_chunk_frames <= 0) {
    const int32_t left = std::min(g, cfg.lc * d);
    const int32_t new_end =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(g) + cfg.chunk_len * d, n_frames));
    const int32_t right = std::min(n_frames - new_end, cfg.rc * d);
    c.start = g - left;
    c.end = new_end + right;
    c.next = new_end;
    c.lc_e = (left + d / 2) / d;
    c.rc_e = (right + d - 1) / d;
  } else if (first) {
    c.start = 0;
    c.end = c.next = std::min(cfg.first_chunk_frames, n_frames);
  } else {
    c.start = std::max(g - cfg.chunk_cache_frames, 0);
    c.end = c.next =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(g) + cfg.chunk_len * d, n_frames));
    c.drop = cfg.drop_pre_encoded;
  }
  return c;
}

// The subsampling of the chunk's mel frames with their context into st.chunk_frames, less the
// frames to drop; their count into v (0 when nothing is left).
int pre_encode_chunk(StreamState& st, ggml_context* ctx, const EncoderWeights& enc, const ConvFlags& flags,
                     ggml_backend_sched* sched, int n_threads, const float* mel, int32_t n_mels,
                     int32_t n_frames, int32_t E, const ChunkSpan& c, int32_t& v) {
  const int32_t len = c.end - c.start;
  ggml_tensor* mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, len, n_mels);
  if (mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(mel_in, "chunk.mel.in");
  ggml_set_input(mel_in);
  blocks::PreEncodeOptions po;
  po.flags[2] = flags.direct_dw_pre;
  ggml_tensor* pre =
      blocks::conformer_pre_encode(ctx, mel_in, enc.pre, po, "chunk.pre_encode", kLogName, nullptr);
  if (pre == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_output(pre);
  ggml_cgraph* pre_graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (pre_graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_build_forward_expand(pre_graph, pre);
  st.mel_slice.resize(sz(len) * sz(n_mels));
  for (int32_t r = 0; r < n_mels; ++r)
    std::copy_n(mel + sz(r) * sz(n_frames) + sz(c.start), sz(len), st.mel_slice.data() + sz(r) * sz(len));
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pre_graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(mel_in, st.mel_slice.data(), 0, st.mel_slice.size() * sizeof(float));
  if (!compute(sched, pre_graph, n_threads)) {
    log_printf(LOG_ERROR, "sortformer streaming: pre_encode compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  v = static_cast<int32_t>(pre->ne[1]);
  if (pre->ne[0] != E || v < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t uE = sz(E);
  st.chunk_frames.resize(sz(v) * uE);
  ggml_backend_tensor_get(pre, st.chunk_frames.data(), 0, st.chunk_frames.size() * sizeof(float));
  if (c.drop > 0) {
    if (c.drop >= v) {
      v = 0;
      return TRANSCRIBE_OK;
    }
    st.chunk_frames.erase(st.chunk_frames.begin(),
                          st.chunk_frames.begin() + static_cast<std::ptrdiff_t>(sz(c.drop) * uE));
    v -= c.drop;
  }
  return TRANSCRIBE_OK;
}

// The rest of the network over the speaker cache, the FIFO and the chunk's v frames: the
// conformer layers, the transformer head and the speaker probabilities into st.probs.
int infer_chunk(StreamState& st, ggml_context* ctx, const Hparams& hp, const fastconformer::Hparams& geo,
                const EncoderWeights& enc, const HeadWeights& head, const ConvFlags& flags, bool flash,
                ggml_backend_sched* sched, int n_threads, int32_t v) {
  const int32_t E = geo.d_model, S = hp.max_speakers, W = hp.tf_d_model;
  const size_t uE = sz(E);
  const int32_t T = st.cache_len + st.fifo_len + v;
  st.concat.clear();
  st.concat.reserve(sz(T) * uE);
  st.concat.insert(st.concat.end(), st.cache.begin(),
                   st.cache.begin() + static_cast<std::ptrdiff_t>(sz(st.cache_len) * uE));
  st.concat.insert(st.concat.end(), st.fifo.begin(),
                   st.fifo.begin() + static_cast<std::ptrdiff_t>(sz(st.fifo_len) * uE));
  st.concat.insert(st.concat.end(), st.chunk_frames.begin(), st.chunk_frames.end());

  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, 2 * T - 1);
  if (in == nullptr || pos == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(in, "stream.concat.in");
  ggml_set_input(in);
  ggml_set_name(pos, "stream.pos_emb.in");
  ggml_set_input(pos);
  ggml_tensor* x = ggml_scale(ctx, in, std::sqrt(static_cast<float>(E)));
  blocks::ConformerOptions opt;
  opt.n_embd = E;
  opt.n_head = geo.n_heads;
  opt.conv_kernel = geo.conv_kernel;
  opt.flash_kv_type = blocks::kFlashKvAuto;
  opt.use_flash = flash ? 1 : 0;
  opt.direct_pw = flags.direct_pw;
  opt.direct_dw = flags.direct_dw;
  for (const fastconformer::ConformerLayer& l : enc.layers) {
    x = blocks::conformer_layer(ctx, x, pos, l, opt, nullptr);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  x = blocks::linear(ctx, head.encoder_proj_w, ggml_reshape_2d(ctx, x, E, T), head.encoder_proj_b);
  for (const TransformerBlock& b : head.blocks) {
    x = build_transformer_block(ctx, b, x, W, hp.tf_n_heads, T);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  x = ggml_relu(ctx, x);
  x = ggml_relu(ctx, blocks::linear(ctx, head.fc1_w, x, head.fc1_b));
  ggml_tensor* probs =
      ggml_sigmoid(ctx, blocks::linear(ctx, head.single_spk_head_w, x, head.single_spk_head_b));
  if (probs == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(probs, "stream.probs");
  ggml_set_output(probs);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_build_forward_expand(graph, probs);
  fill_rel_pos_table(st.pos_table, st.inv_freq, 2 * T - 1, E);
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(in, st.concat.data(), 0, st.concat.size() * sizeof(float));
  ggml_backend_tensor_set(pos, st.pos_table.data(), 0, st.pos_table.size() * sizeof(float));
  if (!compute(sched, graph, n_threads)) {
    log_printf(LOG_ERROR, "sortformer streaming: infer compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  st.probs.resize(sz(T) * sz(S));
  ggml_backend_tensor_get(probs, st.probs.data(), 0, st.probs.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The dump stage of one chunk, popped once its network has run or on any way out.
struct StagePop {
  bool on = true;
  void pop() {
    if (on) dump_pop_stage();
    on = false;
  }
  ~StagePop() { pop(); }
};

}  // namespace

int stream_step(StreamState& st, const Hparams& hp, const fastconformer::Hparams& geo,
                const EncoderWeights& enc, const HeadWeights& head, const char* backend_name,
                ggml_backend_sched* sched, int n_threads, const StreamConfig& cfg, const float* mel,
                int32_t n_mels, int32_t n_frames, transcribe_session* session) {
  const int32_t d = hp.subsampling_factor;
  const int32_t E = geo.d_model, S = hp.max_speakers, W = hp.tf_d_model;
  if (d < 1 || mel == nullptr || sched == nullptr || cfg.chunk_len < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Sizes the loop indexes with: a caller's configuration is held to what the arithmetic allows.
  if (cfg.lc < 0 || cfg.rc < 0 || cfg.fifo_len < 0 || cfg.spkcache_len < 1 ||
      cfg.silence_frames_per_speaker < 0 || cfg.first_chunk_frames < 0 || cfg.chunk_cache_frames < 0 ||
      cfg.drop_pre_encoded < 0 || E < 2 || S < 1 || W < 1 || n_mels < 1 ||
      static_cast<int64_t>(cfg.chunk_len) * d > (1 << 24) ||
      static_cast<int64_t>(std::max(cfg.lc, cfg.rc)) * d > (1 << 24))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  reset_cache_state(st, E);
  if (cfg.first_chunk_frames > 0 && (cfg.lc != 0 || cfg.rc != 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (n_frames < 1) return TRANSCRIBE_OK;
  if (enc.layers.size() != sz(geo.n_layers) || head.blocks.size() != sz(hp.tf_n_layers))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (const fastconformer::ConformerLayer& l : enc.layers)
    if (l.bn_scale == nullptr || l.bn_shift == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const ConvFlags flags = conv_flags(backend_name);
  bool flash = true, flash_unused = true;
  apply_flash_attn_env(flash, flash_unused);
  bool first = true;
  int32_t g = 0;
  while (g < n_frames) {
    if (session != nullptr && session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    const ChunkSpan c = chunk_span(cfg, d, g, n_frames, first);
    first = false;
    g = c.next;
    if (st.chunk_ctx != nullptr) ggml_free(st.chunk_ctx);
    ggml_init_params ip{kChunkCtxBytes, nullptr, true};
    st.chunk_ctx = ggml_init(ip);
    if (st.chunk_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    dump_push_stage("stream.chunk");
    StagePop stage;
    int32_t v = 0;
    int rc = pre_encode_chunk(st, st.chunk_ctx, enc, flags, sched, n_threads, mel, n_mels, n_frames, E, c, v);
    if (rc != TRANSCRIBE_OK) return rc;
    if (v == 0) continue;
    rc = infer_chunk(st, st.chunk_ctx, hp, geo, enc, head, flags, flash, sched, n_threads, v);
    if (rc != TRANSCRIBE_OK) return rc;
    stage.pop();
    update_fifo_and_cache(st, cfg, S, E, st.chunk_frames.data(), v, st.probs.data(), c.lc_e, c.rc_e);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::diarizer
