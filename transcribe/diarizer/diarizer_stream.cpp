// The chunked diarizer: each chunk's mel frames go through the subsampling alone, then the rest of
// the network runs on speaker cache + FIFO + the new frames, and the FIFO and cache are updated
// from the speaker probabilities. Cached and FIFO frames stay pre-encoded, so a chunk costs what
// C + F + V frames cost, whatever the length of the audio.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "blocks/graph_util.h"
#include "blocks/rel_pos.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "diarizer.h"
#include "family/run.h"

namespace transcribe::diarizer {

namespace {

constexpr size_t kChunkCtxBytes = 32u << 20;
constexpr int kGraphNodes = 8192;
// Chunks run through the network together: at most this many, padded to the longest at most this
// many frames in all, and at least this share of them real frames.
constexpr int32_t kMaxGroup = 16;
constexpr int32_t kGroupFrames = 1536;
constexpr double kGroupFill = 0.75;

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

// The graph computed: TRANSCRIBE_OK, TRANSCRIBE_ERR_ABORTED when the run's abort stopped it (asked
// for, so nothing is logged), or TRANSCRIBE_ERR_GGUF_LOAD after logging "sortformer streaming: <what>
// compute failed".
int compute(ggml_backend_sched* sched, ggml_cgraph* graph, int n_threads, const char* what) {
  set_backend_threads(sched, n_threads);
  return family::compute_graph(
      sched, graph, [what](int) { log_printf(LOG_ERROR, "sortformer streaming: %s compute failed", what); });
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
                                     int32_t H, int32_t T, int32_t B, ggml_tensor* key_mask) {
  if (ctx == nullptr || x == nullptr || H < 1 || W % H != 0 || B < 1) return nullptr;
  const int64_t h = W / H;
  const float scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(h)));
  const auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* p = blocks::linear(ctx, w, x, bias);
    p = ggml_reshape_4d(ctx, p, h, H, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));  // [h, T, H, B]
  };
  ggml_tensor* q = ggml_scale(ctx, heads(b.q_w, b.q_b), scale);
  ggml_tensor* k = ggml_scale(ctx, heads(b.k_w, b.k_b), scale);
  ggml_tensor* v = blocks::linear(ctx, b.v_w, x, b.v_b);
  v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, h, H, T, B), 1, 2, 0, 3));  // [T, h, H, B]
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);                                           // [T_k, T_q, H, B]
  if (key_mask != nullptr) scores = ggml_add(ctx, scores, key_mask);
  scores = ggml_soft_max(ctx, scores);
  ggml_tensor* att = ggml_mul_mat(ctx, v, scores);  // [h, T_q, H, B]
  att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), W, T * B);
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

// One chunk's pre-encoded frames (E floats each, v of them after the drop; 0 when nothing is left).
struct EncodedChunk {
  ChunkSpan span;
  int32_t v = 0;
  std::vector<float> frames;
};

// The subsampling of the next chunks' mel frames with their context, those of one length together
// (every chunk after the first has the same span but the last): the chunk loop's chunks from g on,
// up to `most` of them, appended to `out`; g moves past them. The subsampling of a chunk depends on
// its mel frames alone, so it may run ahead of the network.
int pre_encode_ahead(StreamState& st, const StreamConfig& cfg, int32_t d, int32_t& g, bool& first,
                     int32_t most, const EncoderWeights& enc, const ConvFlags& flags,
                     ggml_backend_sched* sched, int n_threads, const float* mel, int32_t n_mels,
                     int32_t n_frames, int32_t E, std::deque<EncodedChunk>& out) {
  std::vector<ChunkSpan> spans;
  int32_t next = g;
  bool is_first = first;
  while (next < n_frames && static_cast<int32_t>(spans.size()) < most) {
    const ChunkSpan c = chunk_span(cfg, d, next, n_frames, is_first);
    if (!spans.empty() && c.end - c.start != spans[0].end - spans[0].start) break;
    spans.push_back(c);
    is_first = false;
    next = c.next;
  }
  if (spans.empty()) return TRANSCRIBE_OK;
  g = next;
  first = is_first;
  if (st.chunk_ctx != nullptr) ggml_free(st.chunk_ctx);
  ggml_init_params ip{kChunkCtxBytes, nullptr, true};
  st.chunk_ctx = ggml_init(ip);
  if (st.chunk_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_context* ctx = st.chunk_ctx;
  const int32_t len = spans[0].end - spans[0].start, n = static_cast<int32_t>(spans.size());
  ggml_tensor* mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, len, n_mels, 1, n);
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
  const size_t per_chunk = sz(len) * sz(n_mels);
  st.mel_slice.resize(per_chunk * sz(n));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t r = 0; r < n_mels; ++r)
      std::copy_n(mel + sz(r) * sz(n_frames) + sz(spans[sz(i)].start), sz(len),
                  st.mel_slice.data() + sz(i) * per_chunk + sz(r) * sz(len));
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pre_graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(mel_in, st.mel_slice.data(), 0, st.mel_slice.size() * sizeof(float));
  if (const int rc = compute(sched, pre_graph, n_threads, "pre_encode"); rc != TRANSCRIBE_OK) return rc;
  const int32_t v = static_cast<int32_t>(pre->ne[1]);
  if (pre->ne[0] != E || v < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t uE = sz(E);
  st.chunk_frames.resize(sz(v) * uE * sz(n));
  ggml_backend_tensor_get(pre, st.chunk_frames.data(), 0, st.chunk_frames.size() * sizeof(float));
  for (int32_t i = 0; i < n; ++i) {
    EncodedChunk c;
    c.span = spans[sz(i)];
    const int32_t drop = std::max(c.span.drop, 0);
    c.v = drop >= v ? 0 : v - drop;
    const auto from = st.chunk_frames.begin() + static_cast<std::ptrdiff_t>((sz(i) * sz(v) + sz(drop)) * uE);
    if (c.v > 0) c.frames.assign(from, from + static_cast<std::ptrdiff_t>(sz(c.v) * uE));
    out.push_back(std::move(c));
  }
  return TRANSCRIBE_OK;
}

// One chunk whose network input is known: its span, its pre-encoded frames and the speaker cache,
// FIFO and new frames the network reads (t frames of E floats).
struct PlannedChunk {
  ChunkSpan span;
  int32_t v = 0;
  std::vector<float> frames;
  std::vector<float> input;
  int32_t t = 0;
};

// The cache and FIFO frames as the update after each chunk leaves them, without the probabilities:
// until the cache is compressed, where they go depends on the frame counts alone.
struct FrameShadow {
  std::vector<float> cache, fifo;
  int32_t cache_len = 0, fifo_len = 0;
};

// The update of update_fifo_and_cache on frames alone; false when it compresses the cache, after which
// the next input depends on this chunk's probabilities.
bool advance_shadow(FrameShadow& sh, const StreamConfig& cfg, int32_t E, const PlannedChunk& c) {
  const size_t uE = sz(E);
  const int32_t lc_e = std::clamp(c.span.lc_e, 0, c.v);
  const int32_t m = std::max(c.v - lc_e - std::max(c.span.rc_e, 0), 0);
  sh.fifo.insert(sh.fifo.end(), c.frames.begin() + static_cast<std::ptrdiff_t>(sz(lc_e) * uE),
                 c.frames.begin() + static_cast<std::ptrdiff_t>(sz(lc_e + m) * uE));
  sh.fifo_len += m;
  if (sh.fifo_len <= cfg.fifo_len) return true;
  const int32_t pop = std::min(std::max(sh.fifo_len - cfg.fifo_len, cfg.spkcache_update_period), sh.fifo_len);
  const auto pop_e = static_cast<std::ptrdiff_t>(sz(pop) * uE);
  sh.cache.insert(sh.cache.end(), sh.fifo.begin(), sh.fifo.begin() + pop_e);
  sh.fifo.erase(sh.fifo.begin(), sh.fifo.begin() + pop_e);
  sh.fifo_len -= pop;
  sh.cache_len += pop;
  return sh.cache_len <= cfg.spkcache_len;
}

// Whether the state's cache and FIFO are what chunk c's input was planned with.
bool input_matches(const StreamState& st, const PlannedChunk& c, int32_t E) {
  const size_t uE = sz(E), nc = sz(st.cache_len) * uE, nf = sz(st.fifo_len) * uE;
  if (c.t != st.cache_len + st.fifo_len + c.v || st.cache.size() < nc || st.fifo.size() < nf) return false;
  return std::equal(st.cache.begin(), st.cache.begin() + static_cast<std::ptrdiff_t>(nc), c.input.begin()) &&
         std::equal(st.fifo.begin(), st.fifo.begin() + static_cast<std::ptrdiff_t>(nf),
                    c.input.begin() + static_cast<std::ptrdiff_t>(nc));
}

// The rest of the network over every planned chunk's input at once: the conformer layers, the
// transformer head and the speaker probabilities, the chunks as a batch of sequences padded to the
// longest (padding hidden from attention and from the convolutions), each weight read once for all
// of them. probs[i] receives chunk i's t rows of S probabilities. One chunk builds the plain graph.
int infer_chunks(StreamState& st, ggml_context* ctx, const Hparams& hp, const fastconformer::Hparams& geo,
                 const EncoderWeights& enc, const HeadWeights& head, const ConvFlags& flags, bool flash,
                 ggml_backend_sched* sched, int n_threads, const PlannedChunk* chunks, int32_t B,
                 std::vector<std::vector<float>>& probs_out) {
  const int32_t E = geo.d_model, S = hp.max_speakers, W = hp.tf_d_model;
  const size_t uE = sz(E), uS = sz(S);
  int32_t T = 0;
  bool padded = false;
  for (int32_t i = 0; i < B; ++i) T = std::max(T, chunks[i].t);
  for (int32_t i = 0; i < B; ++i) padded = padded || chunks[i].t != T;
  st.concat.assign(sz(T) * uE * sz(B), 0.0f);
  for (int32_t i = 0; i < B; ++i)
    std::copy(chunks[i].input.begin(), chunks[i].input.end(),
              st.concat.begin() + static_cast<std::ptrdiff_t>(sz(i) * sz(T) * uE));

  ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, E, T, B);
  if (in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(in, "stream.concat.in");
  ggml_set_input(in);
  // Padding: minus infinity on its keys, zero on its convolution inputs.
  ggml_tensor* key_mask = nullptr;
  ggml_tensor* time_mask = nullptr;
  if (padded) {
    key_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B);
    time_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, 1, B);
    if (key_mask == nullptr || time_mask == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_name(key_mask, "stream.key_mask.in");
    ggml_set_input(key_mask);
    ggml_set_name(time_mask, "stream.time_mask.in");
    ggml_set_input(time_mask);
  }
  // The chunks arrive subsampled: the stack starts at its layers.
  blocks::FastConformerStackOptions so;
  so.frames = ggml_scale(ctx, in, std::sqrt(static_cast<float>(E)));
  so.layer.n_embd = E;
  so.layer.n_head = geo.n_heads;
  so.layer.conv_kernel = geo.conv_kernel;
  so.layer.flash_kv_type = blocks::kFlashKvAuto;
  so.layer.use_flash = flash ? 1 : 0;
  so.layer.direct_pw = flags.direct_pw;
  so.layer.direct_dw = flags.direct_dw;
  if (padded) {
    so.layer.mask_mode = 1;
    so.layer.attn_mask = key_mask;
    so.layer.conv_time_mask = time_mask;
  }
  so.table_name = "stream.pos_emb.in";
  so.table_always = true;
  so.keep_blocks = false;
  const blocks::FastConformerStack layers =
      blocks::fastconformer_stack(ctx, nullptr, enc.pre, enc.layers, so);
  ggml_tensor* pos = layers.pos_in;
  ggml_tensor* x = layers.out;
  if (x == nullptr || pos == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  x = blocks::linear(ctx, head.encoder_proj_w, ggml_reshape_2d(ctx, x, E, T * B), head.encoder_proj_b);
  for (const TransformerBlock& b : head.blocks) {
    x = build_transformer_block(ctx, b, x, W, hp.tf_n_heads, T, B, key_mask);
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
  if (padded) {
    std::vector<float> keys(sz(T) * sz(B)), times(sz(T) * sz(B));
    for (int32_t i = 0; i < B; ++i)
      for (int32_t f = 0; f < T; ++f) {
        const bool real = f < chunks[i].t;
        keys[sz(i) * sz(T) + sz(f)] = real ? 0.0f : -INFINITY;
        times[sz(i) * sz(T) + sz(f)] = real ? 1.0f : 0.0f;
      }
    ggml_backend_tensor_set(key_mask, keys.data(), 0, keys.size() * sizeof(float));
    ggml_backend_tensor_set(time_mask, times.data(), 0, times.size() * sizeof(float));
  }
  if (const int rc = compute(sched, graph, n_threads, "infer"); rc != TRANSCRIBE_OK) return rc;
  st.probs.resize(sz(T) * uS * sz(B));
  ggml_backend_tensor_get(probs, st.probs.data(), 0, st.probs.size() * sizeof(float));
  probs_out.resize(sz(B));
  for (int32_t i = 0; i < B; ++i) {
    const auto from = st.probs.begin() + static_cast<std::ptrdiff_t>(sz(i) * sz(T) * uS);
    probs_out[sz(i)].assign(from, from + static_cast<std::ptrdiff_t>(sz(chunks[i].t) * uS));
  }
  return TRANSCRIBE_OK;
}

// Whether a chunk of t frames may join the group, whose longest chunk has `longest` frames.
bool fits_group(const std::vector<PlannedChunk>& group, int32_t longest, int32_t t) {
  const int64_t n = static_cast<int64_t>(group.size()) + 1, top = std::max(longest, t);
  if (n * top > kGroupFrames) return false;
  int64_t real = t;
  for (const PlannedChunk& c : group) real += c.t;
  return static_cast<double>(real) >= kGroupFill * static_cast<double>(n * top);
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
  // Dumps see one chunk at a time, as the loop is described.
  const int32_t max_group = dump_enabled() ? 1 : kMaxGroup;
  std::vector<PlannedChunk> group;
  std::vector<std::vector<float>> group_probs;
  FrameShadow shadow;
  bool first = true, aborted = false;
  int32_t g = 0;
  std::deque<EncodedChunk> ready;
  while ((g < n_frames || !ready.empty()) && !aborted) {
    // Plan: pre-encode chunks while their inputs follow from the frames alone, up to the padded size.
    shadow.cache.assign(st.cache.begin(),
                        st.cache.begin() + static_cast<std::ptrdiff_t>(sz(st.cache_len) * sz(E)));
    shadow.fifo.assign(st.fifo.begin(),
                       st.fifo.begin() + static_cast<std::ptrdiff_t>(sz(st.fifo_len) * sz(E)));
    shadow.cache_len = st.cache_len;
    shadow.fifo_len = st.fifo_len;
    group.clear();
    int32_t longest = 0;
    while ((g < n_frames || !ready.empty()) && static_cast<int32_t>(group.size()) < max_group) {
      if (session != nullptr && session->should_abort()) {
        // The chunks already planned still run, as they would have one by one.
        session->aborted = true;
        aborted = true;
        break;
      }
      if (ready.empty()) {
        dump_push_stage("stream.chunk");
        StagePop stage;
        const int rc = pre_encode_ahead(st, cfg, d, g, first, max_group, enc, flags, sched, n_threads, mel,
                                        n_mels, n_frames, E, ready);
        if (rc != TRANSCRIBE_OK) return rc;
        if (ready.empty()) break;
      }
      EncodedChunk& next = ready.front();
      if (next.v == 0) {
        ready.pop_front();
        continue;
      }
      const int32_t t_next = shadow.cache_len + shadow.fifo_len + next.v;
      if (!group.empty() && !fits_group(group, longest, t_next)) break;
      PlannedChunk pc;
      pc.span = next.span;
      pc.v = next.v;
      pc.frames = std::move(next.frames);
      ready.pop_front();
      pc.t = t_next;
      pc.input.reserve(sz(pc.t) * sz(E));
      pc.input = shadow.cache;
      pc.input.insert(pc.input.end(), shadow.fifo.begin(), shadow.fifo.end());
      pc.input.insert(pc.input.end(), pc.frames.begin(), pc.frames.end());
      longest = std::max(longest, pc.t);
      group.push_back(std::move(pc));
      if (!advance_shadow(shadow, cfg, E, group.back())) break;
    }
    if (group.empty()) continue;
    // Run: the whole group through the network, then the updates chunk by chunk. A chunk whose input
    // the update did not leave as planned (never expected) runs again alone on what it did leave.
    if (st.chunk_ctx != nullptr) ggml_free(st.chunk_ctx);
    ggml_init_params ip{kChunkCtxBytes, nullptr, true};
    st.chunk_ctx = ggml_init(ip);
    if (st.chunk_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    dump_push_stage("stream.chunk");
    StagePop stage;
    int rc = infer_chunks(st, st.chunk_ctx, hp, geo, enc, head, flags, flash, sched, n_threads, group.data(),
                          static_cast<int32_t>(group.size()), group_probs);
    if (rc != TRANSCRIBE_OK) return rc;
    stage.pop();
    for (size_t i = 0; i < group.size(); ++i) {
      PlannedChunk& pc = group[i];
      if (!input_matches(st, pc, E)) {
        pc.t = st.cache_len + st.fifo_len + pc.v;
        pc.input.assign(st.cache.begin(),
                        st.cache.begin() + static_cast<std::ptrdiff_t>(sz(st.cache_len) * sz(E)));
        pc.input.insert(pc.input.end(), st.fifo.begin(),
                        st.fifo.begin() + static_cast<std::ptrdiff_t>(sz(st.fifo_len) * sz(E)));
        pc.input.insert(pc.input.end(), pc.frames.begin(), pc.frames.end());
        std::vector<std::vector<float>> one;
        rc = infer_chunks(st, st.chunk_ctx, hp, geo, enc, head, flags, flash, sched, n_threads, &pc, 1, one);
        if (rc != TRANSCRIBE_OK) return rc;
        group_probs[i] = std::move(one[0]);
      }
      update_fifo_and_cache(st, cfg, S, E, pc.frames.data(), pc.v, group_probs[i].data(), pc.span.lc_e,
                            pc.span.rc_e);
    }
  }
  if (aborted) return TRANSCRIBE_ERR_ABORTED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::diarizer
