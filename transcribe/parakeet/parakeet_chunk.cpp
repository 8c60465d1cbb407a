// The cache-aware chunk encoder: every conformer layer reads the last frames of its attention
// input (or its keys and values) and of its convolution input from caches kept in the session and
// writes them back after the chunk, so a chunk costs the same however long the stream has run.
// The projected relative positions are memoised per layer while the chunk length stays the same.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "blocks/audio_lm_run.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/run.h"
#include "parakeet.h"

namespace transcribe::parakeet {

namespace {

ggml_tensor* graph_output(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* fmt, int layer) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  if (t == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, fmt, layer);
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

bool has_storage(const ggml_tensor* t) {
  return t != nullptr && t->buffer != nullptr && t->data != nullptr;
}

void dump_cache(const char* fmt, int chunk, int layer, ggml_tensor* t, const char* stage) {
  char name[80];
  std::snprintf(name, sizeof name, fmt, chunk, layer);
  dump_tensor(name, t, stage);
}

}  // namespace

void ParakeetSession::free_memo() {
  if (memo_buffer != nullptr) ggml_backend_buffer_free(memo_buffer);
  if (memo_ctx != nullptr) ggml_free(memo_ctx);
  memo_buffer = nullptr;
  memo_ctx = nullptr;
  memo.clear();
  memo_rows = -1;
}

int32_t conv_cache_frames(const Hparams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

int init_stream_caches(ParakeetSession& s, const ParakeetModel& m) {
  if (s.caches_allocated) return TRANSCRIBE_OK;
  const Hparams& hp = m.hparams;
  const int32_t d = hp.d_model, t_cache = hp.att_context_left, k1 = conv_cache_frames(hp);
  if (hp.n_layers < 1 || d < 1 || t_cache < 1 || k1 < 1) {
    log_printf(LOG_ERROR,
               "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
               hp.n_layers, d, t_cache, k1);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(4 * hp.n_layers + 8), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log_printf(LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> ch, tm, kk, vv;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    ggml_tensor* c = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_cache);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k1, d);
    ggml_tensor* k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_cache);
    ggml_tensor* v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_cache);
    if (c == nullptr || t == nullptr || k == nullptr || v == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_format_name(c, "stream.cache.last_channel.%d", i);
    ggml_format_name(t, "stream.cache.last_time.%d", i);
    ggml_format_name(k, "stream.cache.last_k.%d", i);
    ggml_format_name(v, "stream.cache.last_v.%d", i);
    ch.push_back(c);
    tm.push_back(t);
    kk.push_back(k);
    vv.push_back(v);
  }
  ggml_backend_buffer* buf = ggml_backend_alloc_ctx_tensors(ctx, m.backends.primary);
  if (buf == nullptr) {
    log_printf(LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.cache_ctx = ctx;
  s.cache_buffer = buf;
  s.cache_channel = std::move(ch);
  s.cache_time = std::move(tm);
  s.cache_k = std::move(kk);
  s.cache_v = std::move(vv);
  s.cache_fill = 0;
  s.next_mel = 0;
  s.caches_allocated = true;
  return TRANSCRIBE_OK;
}

void build_stream_mask(std::vector<float>& out, int32_t T, int32_t t_cache, int32_t cache_fill,
                       int32_t att_left, int32_t att_right) {
  const int32_t t_k = t_cache + T;
  const int32_t S = std::max(att_right, 0) + 1;
  const int32_t unfilled = t_cache - std::clamp(cache_fill, 0, t_cache);
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(t_k), -std::numeric_limits<float>::infinity());
  for (int32_t r = 0; r < T; ++r) {
    const int32_t q = t_k - T + r;
    const int32_t c = q / S;
    const int32_t start = std::max(c - std::max(att_left, 0) / S, 0) * S;
    const int32_t end = (c + 1) * S;
    for (int32_t k = std::max(start, unfilled); k < std::min(end, t_k); ++k)
      out[static_cast<size_t>(r) * static_cast<size_t>(t_k) + static_cast<size_t>(k)] = 0.0f;
  }
}

namespace {

// The options every streaming conformer layer starts from: the chunk mask in place of the banded
// context, the caches added per layer.
blocks::ConformerOptions stream_layer_options(blocks::ConformerOptions base, const EncoderGraph& g) {
  base.att_context_left = base.att_context_right = -1;
  base.mask_mode = 1;
  base.attn_mask = g.chunked_mask_in;
  base.graph = g.graph;
  return base;
}

// The chunk's frames past the first `drop` of the stem's; null (logged) when none would be left.
ggml_tensor* drop_frames(ggml_context* ctx, ggml_tensor* x, int drop) {
  const int64_t D = x->ne[0], t_pre = x->ne[1];
  if (drop <= 0) return x;
  if (drop >= t_pre) {
    log_printf(LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
               static_cast<long long>(t_pre));
    return nullptr;
  }
  return ggml_cont(ctx,
                   ggml_view_2d(ctx, x, D, t_pre - drop, x->nb[1], static_cast<size_t>(drop) * x->nb[1]));
}

}  // namespace

void build_stream_encoder_graph(EncoderGraph& g, ggml_context* ctx, const Weights& w, const Hparams& hp,
                                int n_mel, int drop, StreamCacheIO& io, int kv_type, const char* backend_name,
                                bool with_speaker_masks) {
  g = EncoderGraph{};
  if (ctx == nullptr || n_mel < 1) {
    log_printf(LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
               static_cast<void*>(ctx), n_mel);
    return;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(LOG_ERROR,
               "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return;
  }
  if (hp.att_context_style != ATT_CHUNKED_LIMITED) {
    log_printf(LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return;
  }
  const size_t n_layers = static_cast<size_t>(std::max(hp.n_layers, 0));
  if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers) {
    log_printf(
        LOG_ERROR,
        "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
        "time=%zu)",
        hp.n_layers, io.channel_in.size(), io.time_in.size());
    return;
  }
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel, hp.fe.num_mels, 1, 1);
  if (g.mel_in == nullptr) return;
  ggml_set_name(g.mel_in, "stream.mel.in");
  ggml_set_input(g.mel_in);
  const int64_t D = hp.d_model;
  const int64_t t_cache = n_layers > 0 ? io.channel_in[0]->ne[1] : 0;
  const int32_t k1 = conv_cache_frames(hp);
  const bool kv_form = !dump_enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
  bool use_memo = false;
  int64_t T = 0;
  blocks::FastConformerStackOptions so;
  so.family = "parakeet stream";
  so.stem_name = "stream.enc.pre_encode";
  so.pre = stem_options(hp);
  so.layer = layer_base(hp, kv_type, backend_name);
  so.n_layers = static_cast<int>(n_layers);
  so.table_always = true;
  so.keep_blocks = false;
  // The chunk's frames past the dropped ones, through the speaker kernels, and the graph that the
  // layers' cache writes join.
  so.after_stem = [&](ggml_tensor* x) -> ggml_tensor* {
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
    if ((x = drop_frames(ctx, x, drop)) == nullptr) {
      g.mel_in = nullptr;
      return nullptr;
    }
    T = x->ne[1];
    if (hp.spk_kernel_enabled) {
      if (with_speaker_masks) speaker_mask_inputs(ctx, T, "stream.", g);
      x = inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in);
    }
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr || x == nullptr) {
      g.graph = nullptr;
      return nullptr;
    }
    return x;
  };
  so.table_name = "stream.pos_emb.in";
  // No table when the session holds its projections for this chunk length.
  so.table_rows = [&](int64_t n) -> int64_t {
    const int64_t t_pos = t_cache + 2 * n - 1;
    use_memo = io.memo_rows == t_pos && io.pos_proj.size() == n_layers;
    return use_memo || n_layers == 0 ? 0 : t_pos;
  };
  so.layer_inputs = [&](int64_t n, blocks::ConformerOptions& opt) {
    g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_cache + n, n, 1, 1);
    ggml_set_name(g.chunked_mask_in, "stream.attn.chunked_mask.in");
    ggml_set_input(g.chunked_mask_in);
    opt = stream_layer_options(opt, g);
    io.time_out.assign(n_layers, nullptr);
    io.channel_out.assign(n_layers, nullptr);
    io.k_out.assign(n_layers, nullptr);
    io.v_out.assign(n_layers, nullptr);
    return true;
  };
  so.each_layer = [&](int li, blocks::ConformerOptions& opt) {
    const size_t i = static_cast<size_t>(li);
    io.time_out[i] = graph_output(ctx, k1, D, "stream.cache_tm_out.%d", li);
    opt.conv_cache = io.time_in[i];
    opt.conv_cache_out = io.time_out[i];
    opt.input_cache = io.channel_in[i];
    if (kv_form) {
      io.k_out[i] = graph_output(ctx, D, t_cache, "stream.cache_k_out.%d", li);
      io.v_out[i] = graph_output(ctx, D, t_cache, "stream.cache_v_out.%d", li);
      opt.k_cache = io.k_in[i];
      opt.v_cache = io.v_in[i];
      opt.k_cache_out = io.k_out[i];
      opt.v_cache_out = io.v_out[i];
    } else {
      io.channel_out[i] = graph_output(ctx, D, t_cache, "stream.cache_ch_out.%d", li);
      opt.input_cache_out = io.channel_out[i];
    }
    opt.pos_proj = use_memo ? io.pos_proj[i] : nullptr;
  };
  g.mid_index = hp.n_layers / 2;
  g.last_index = hp.n_layers - 1;
  const blocks::FastConformerStack st = blocks::fastconformer_stack(ctx, g.mel_in, w.pre, w.layers, so);
  if (st.failed == blocks::FastConformerStack::stem) g.mel_in = nullptr;
  if (st.failed == blocks::FastConformerStack::stem || st.failed == blocks::FastConformerStack::frames)
    return;
  g.pos_emb_in = st.pos_in;
  if (st.out == nullptr) {
    log_printf(LOG_ERROR, "parakeet streaming encoder: a conformer block cannot be built");
    g.graph = nullptr;
    return;
  }
  ggml_tensor* x = st.out;
  g.final = x;
  ggml_set_name(x, "enc.final");
  g.output = x;
  if (hp.prompt_enabled && !prompt_head(ctx, w, hp, T, 1, g, "parakeet streaming encoder")) {
    g.output = nullptr;
    g.graph = nullptr;
    return;
  }
  ggml_set_output(g.output);
  ggml_build_forward_expand(g.graph, g.output);
  if (hp.prompt_enabled) ggml_build_forward_expand(g.graph, g.final);
}

int fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m) {
  const Hparams& hp = m.hparams;
  const int32_t d = hp.d_model;
  const int32_t t_pos = d > 0 ? static_cast<int32_t>(s.pos_emb.size() / static_cast<size_t>(d)) : 0;
  if (t_pos < 1 || s.pos_emb.size() < static_cast<size_t>(t_pos) * static_cast<size_t>(d)) {
    log_printf(LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
               s.pos_emb.size(), t_pos, d);
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.free_memo();
  // The memo holds each layer's projection in the layout of the projection itself (d, T_pos), which
  // is what the attention block reads in place of projecting the table.
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(hp.n_layers + 2), nullptr, true};
  s.memo_ctx = ggml_init(ip);
  if (s.memo_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> memo;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    ggml_tensor* t = ggml_new_tensor_2d(s.memo_ctx, GGML_TYPE_F32, d, t_pos);
    if (t == nullptr) {
      s.free_memo();
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_format_name(t, "stream.pos_proj.%d", i);
    memo.push_back(t);
  }
  s.memo_buffer = ggml_backend_alloc_ctx_tensors(s.memo_ctx, m.backends.primary);
  if (s.memo_buffer == nullptr) {
    s.free_memo();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_init_params tp{4194304, nullptr, true};
  ggml_context* tmp = ggml_init(tp);
  if (tmp == nullptr) {
    s.free_memo();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(tmp, 512, false);
  ggml_tensor* in = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, t_pos);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    ggml_tensor* p = ggml_mul_mat(tmp, m.weights.layers[static_cast<size_t>(i)].wpos, in);
    ggml_build_forward_expand(graph, ggml_cpy(tmp, p, memo[static_cast<size_t>(i)]));
  }
  int rc = TRANSCRIBE_OK;
  if (!family::open_scheduler(s.sched, m.backends.backends, s.n_threads, "parakeet stream: sched_new failed",
                              8192)) {
    rc = TRANSCRIBE_ERR_BACKEND;
  } else {
    if (!family::alloc_graph(s.sched, graph, [] {})) {
      rc = TRANSCRIBE_ERR_BACKEND;
    } else {
      ggml_backend_tensor_set(in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
      set_backend_threads(s.sched, s.n_threads);
      rc = family::compute_graph(
          s.sched, graph, [](int) {}, TRANSCRIBE_ERR_BACKEND);
    }
    family::release_graphs(s.sched);
  }
  ggml_free(tmp);
  if (rc != TRANSCRIBE_OK) {
    s.free_memo();
    return rc;
  }
  s.memo = std::move(memo);
  s.memo_rows = t_pos;
  return TRANSCRIBE_OK;
}

namespace {

// The layers whose caches a dump shows: the first, the middle and the last, each once.
std::vector<int> dumped_layers(const Hparams& hp) {
  std::vector<int> layers;
  for (int l : {0, hp.n_layers / 2, hp.n_layers - 1})
    if (l >= 0 && std::find(layers.begin(), layers.end(), l) == layers.end()) layers.push_back(l);
  return layers;
}

void dump_chunk_inputs(const ParakeetSession& s, const Hparams& hp, const std::vector<int>& layers,
                       const float* mel_chunk, int input_frames) {
  char name[64];
  std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", s.chunk_index);
  const int64_t shape[2] = {hp.fe.num_mels, input_frames};
  dump_host_f32(name, mel_chunk, static_cast<int64_t>(hp.fe.num_mels) * input_frames, shape, 2,
                "streaming.mel_in");
  for (int l : layers) {
    dump_cache("stream.chunk.%d.cache_lc_in_%d", s.chunk_index, l, s.cache_channel[static_cast<size_t>(l)],
               "streaming.cache_in");
    dump_cache("stream.chunk.%d.cache_lt_in_%d", s.chunk_index, l, s.cache_time[static_cast<size_t>(l)],
               "streaming.cache_in");
  }
}

void dump_chunk_outputs(const ParakeetSession& s, const std::vector<int>& layers, int64_t d, int32_t T) {
  char name[64];
  std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", s.chunk_index);
  if (T == 1) {
    const int64_t shape[1] = {d};
    dump_host_f32(name, s.enc_out.data(), d, shape, 1, "streaming.enc_out");
  } else {
    const int64_t shape[2] = {T, d};
    dump_host_f32(name, s.enc_out.data(), d * T, shape, 2, "streaming.enc_out");
  }
  for (int l : layers) {
    dump_cache("stream.chunk.%d.cache_lc_out_%d", s.chunk_index, l, s.cache_channel[static_cast<size_t>(l)],
               "streaming.cache_out");
    dump_cache("stream.chunk.%d.cache_lt_out_%d", s.chunk_index, l, s.cache_time[static_cast<size_t>(l)],
               "streaming.cache_out");
  }
  std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", s.chunk_index);
  const float fill = static_cast<float>(s.cache_fill);
  const int64_t shape[1] = {1};
  dump_host_f32(name, &fill, 1, shape, 1, "streaming.channel_len");
}

// The graph's new caches copied over the session's for the next chunk.
// The context a chunk's graph is built in. One already large enough is emptied and kept: a new one
// is mapped afresh, and every page the chunk's graph touches would fault in again at every chunk.
int start_chunk_context(ParakeetSession& s) {
  constexpr size_t kChunkCtxBytes = 16u << 20;
  s.enc_out_tensor = nullptr;
  if (s.compute_ctx != nullptr && ggml_get_mem_size(s.compute_ctx) >= kChunkCtxBytes) {
    ggml_reset(s.compute_ctx);
  } else {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    ggml_init_params ip{kChunkCtxBytes, nullptr, true};
    s.compute_ctx = ggml_init(ip);
  }
  if (s.compute_ctx == nullptr) {
    log_printf(LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

int copy_caches_out(ParakeetSession& s, const StreamCacheIO& io) {
  const bool kv_form = io.k_out.size() == io.time_out.size() && !io.k_out.empty() && io.k_out[0] != nullptr;
  for (size_t i = 0; i < io.time_out.size(); ++i) {
    const bool ok =
        has_storage(io.time_out[i]) &&
        (kv_form ? has_storage(io.k_out[i]) && has_storage(io.v_out[i]) : has_storage(io.channel_out[i]));
    if (!ok) {
      log_printf(LOG_ERROR,
                 "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                 static_cast<int>(i), s.att_right);
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (kv_form) {
      ggml_backend_tensor_copy(io.k_out[i], s.cache_k[i]);
      ggml_backend_tensor_copy(io.v_out[i], s.cache_v[i]);
    } else {
      ggml_backend_tensor_copy(io.channel_out[i], s.cache_channel[i]);
    }
    ggml_backend_tensor_copy(io.time_out[i], s.cache_time[i]);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int run_cache_aware_stream_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel_chunk,
                                 int input_frames, int drop, int new_frames, const float* spk_mask,
                                 const float* bg_mask, int mask_frames) {
  const Hparams& hp = m.hparams;
  if (int rc = start_chunk_context(s); rc != TRANSCRIBE_OK) return rc;
  const bool dumping = dump_enabled();
  const std::vector<int> dump_layers = dumping ? dumped_layers(hp) : std::vector<int>{};
  if (dumping) dump_chunk_inputs(s, hp, dump_layers, mel_chunk, input_frames);
  StreamCacheIO io;
  io.channel_in = s.cache_channel;
  io.time_in = s.cache_time;
  io.k_in = s.cache_k;
  io.v_in = s.cache_v;
  io.pos_proj = s.memo;
  io.memo_rows = s.memo_rows;
  const int kv_type = s.flash_mode == 1 ? 0 : s.flash_mode == 2 ? GGML_TYPE_F16 : blocks::kFlashKvAuto;
  const bool masks = spk_mask != nullptr && bg_mask != nullptr;
  EncoderGraph g;
  build_stream_encoder_graph(g, s.compute_ctx, m.weights, hp, input_frames, drop, io, kv_type,
                             m.backend_name.c_str(), masks);
  if (g.output == nullptr || g.graph == nullptr || g.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192)) {
    log_printf(LOG_ERROR, "parakeet stream: sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (!family::alloc_graph(s.sched, g.graph, "parakeet stream: alloc_graph failed"))
    return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_tensor_set(
      g.mel_in, mel_chunk, 0,
      static_cast<size_t>(hp.fe.num_mels) * static_cast<size_t>(input_frames) * sizeof(float));
  const int32_t T = static_cast<int32_t>(g.output->ne[1]);
  const int32_t t_cache = static_cast<int32_t>(s.cache_channel[0]->ne[1]);
  const int32_t t_k = t_cache + T;
  if (masks && g.spk_mask_in != nullptr && g.bg_mask_in != nullptr) {
    std::vector<float> spk(static_cast<size_t>(T), 1.0f), bg(static_cast<size_t>(T), 0.0f);
    for (int i = 0; i < std::min(T, mask_frames); ++i) {
      spk[static_cast<size_t>(i)] = spk_mask[i];
      bg[static_cast<size_t>(i)] = bg_mask[i];
    }
    ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, spk.size() * sizeof(float));
    ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, bg.size() * sizeof(float));
  }
  if (g.pos_emb_in != nullptr) {
    const int32_t t_pos = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    build_pos_table(s.pos_emb, s.inv_freq, hp.d_model, t_pos, t_k - 1);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
  }
  {
    std::vector<float> mask;
    build_stream_mask(mask, T, t_cache, s.cache_fill, s.att_left, s.att_right);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (g.prompt_one_hot_in != nullptr) {
    const char* lang = s.stream_run.language;
    const int32_t id = prompt_id_for_language(hp, lang);
    if (id < 0) {
      const bool named = lang != nullptr;
      log_printf(LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", named ? "\"" : "",
                 named ? lang : "<null>", named ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> oh;
    if (!fill_prompt_one_hot(oh, hp.num_prompts, T, 1, {id})) {
      log_printf(LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "parakeet stream: graph_compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t d = g.output->ne[0];
  s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(T));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  if (const int copied = copy_caches_out(s, io); copied != TRANSCRIBE_OK) return copied;
  s.cache_fill = std::min(s.cache_fill + T, t_cache);
  if (dumping) dump_chunk_outputs(s, dump_layers, d, T);
  if (g.pos_emb_in != nullptr && s.memo_rows != static_cast<int32_t>(g.pos_emb_in->ne[1])) {
    const int rc = fill_pos_proj_cache(s, m);
    if (rc != TRANSCRIBE_OK)
      log_printf(LOG_ERROR,
                 "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 transcribe_status_string(rc));
  }
  s.chunk_index += 1;
  const int64_t t2 = ggml_time_us();
  const int rc =
      decode_rnnt_stream(m.decoder, s.enc_out.data(), T, static_cast<int>(d), s.pred_state, s.last_token,
                         static_cast<int32_t>(s.frame_offset), s.n_threads, s.decoded, &s.decoder_threads);
  s.decode_us += ggml_time_us() - t2;
  if (rc != TRANSCRIBE_OK) return rc;
  s.frame_offset += T;
  s.next_mel += new_frames;
  return TRANSCRIBE_OK;
}

namespace {

// [ne0, ne1] tensors of the items side by side as one [ne0, ne1, B].
ggml_tensor* stack(ggml_context* ctx, const std::vector<ggml_tensor*>& parts) {
  ggml_tensor* out = nullptr;
  for (ggml_tensor* p : parts) {
    if (p == nullptr) return nullptr;
    ggml_tensor* p3 = ggml_reshape_3d(ctx, p, p->ne[0], p->ne[1], 1);
    out = out == nullptr ? p3 : ggml_concat(ctx, out, p3, 2);
  }
  return out;
}

ggml_tensor* batch_output(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t B, const char* fmt,
                          int layer) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, B);
  if (t == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, fmt, layer);
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

// Item b's slice of a batched cache output into that item's own cache tensor.
void copy_slice(ggml_tensor* batched, int64_t b, ggml_tensor* dst, std::vector<float>& scratch) {
  const size_t bytes = ggml_nbytes(dst), off = static_cast<size_t>(b) * bytes;
  if (dst->buffer != nullptr && ggml_backend_buffer_is_host(dst->buffer)) {
    ggml_backend_tensor_get(batched, dst->data, off, bytes);
    return;
  }
  scratch.resize(bytes / sizeof(float));
  ggml_backend_tensor_get(batched, scratch.data(), off, bytes);
  ggml_backend_tensor_set(dst, scratch.data(), 0, bytes);
}

// The items' features through the subsampling stem, each of its frames past the first `drop`, as
// x [D, T, B]: one stem serves them all when they share their features. False for a stem that
// cannot be built; x may still be null when the stacking fails.
bool stem_batch(ggml_context* ctx, const ParakeetModel& m, const std::vector<StreamBatchItem>& items,
                int input_frames, int drop, bool same_features, std::vector<ggml_tensor*>& mel_ins,
                ggml_tensor*& x, int64_t& T) {
  const Hparams& hp = m.hparams;
  const int64_t B = static_cast<int64_t>(items.size());
  const blocks::PreEncodeOptions po = stem_options(hp);
  const int64_t D = hp.d_model;
  std::vector<ggml_tensor*> subsampled;
  for (int64_t b = 0; b < (same_features ? 1 : B); ++b) {
    ggml_tensor* mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, input_frames, hp.fe.num_mels, 1, 1);
    if (mel_in == nullptr) return false;
    ggml_set_name(mel_in, "stream.mel.in");
    ggml_set_input(mel_in);
    ggml_tensor* y = blocks::conformer_pre_encode(ctx, mel_in, m.weights.pre, po, "stream.enc.pre_encode",
                                                  "parakeet stream", nullptr);
    if (y == nullptr) return false;
    if (hp.xscaling) y = ggml_scale(ctx, y, std::sqrt(static_cast<float>(D)));
    if ((y = drop_frames(ctx, y, drop)) == nullptr) return false;
    mel_ins.push_back(mel_in);
    subsampled.push_back(y);
  }
  T = subsampled[0]->ne[1];
  if (same_features) {
    x = subsampled[0];
    for (int64_t b = 1; b < B; ++b) x = ggml_concat(ctx, x, subsampled[0], 2);
    x = ggml_reshape_3d(ctx, x, D, T, B);
  } else {
    x = stack(ctx, subsampled);
  }
  return true;
}

// Each item's encoder output and its layers' new caches, read back from the batch's slices.
int read_batch_outputs(std::vector<StreamBatchItem>& items, ggml_tensor* x,
                       const std::vector<ggml_tensor*>& time_out, const std::vector<ggml_tensor*>& k_out,
                       const std::vector<ggml_tensor*>& v_out, size_t per_item) {
  std::vector<float> scratch;
  for (size_t b = 0; b < items.size(); ++b) {
    StreamBatchItem& it = items[b];
    it.enc_out.resize(per_item);
    ggml_backend_tensor_get(x, it.enc_out.data(), b * per_item * sizeof(float), per_item * sizeof(float));
    for (size_t i = 0; i < time_out.size(); ++i) {
      if (!has_storage(time_out[i]) || !has_storage(k_out[i]) || !has_storage(v_out[i])) {
        log_printf(LOG_ERROR,
                   "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                   static_cast<int>(i), it.att_right);
        return TRANSCRIBE_ERR_BACKEND;
      }
      copy_slice(k_out[i], static_cast<int64_t>(b), it.io.k_in[i], scratch);
      copy_slice(v_out[i], static_cast<int64_t>(b), it.io.v_in[i], scratch);
      copy_slice(time_out[i], static_cast<int64_t>(b), it.io.time_in[i], scratch);
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

bool stream_batch_supported(const ParakeetModel& m) {
  return !m.hparams.prompt_enabled && !dump_enabled() && m.hparams.subsampling_factor == 8 &&
         m.hparams.att_context_style == ATT_CHUNKED_LIMITED && m.hparams.n_layers > 0;
}

int run_cache_aware_stream_batch(ParakeetSession& s, const ParakeetModel& m,
                                 std::vector<StreamBatchItem>& items, int input_frames, int drop,
                                 int32_t& t_out, bool& table_used) {
  const Hparams& hp = m.hparams;
  const int64_t B = static_cast<int64_t>(items.size());
  const size_t n_layers = static_cast<size_t>(hp.n_layers);
  if (B < 1 || input_frames < 1 || !stream_batch_supported(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (const StreamBatchItem& it : items)
    if (it.mel == nullptr || it.io.k_in.size() != n_layers || it.io.v_in.size() != n_layers ||
        it.io.time_in.size() != n_layers)
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int rc = start_chunk_context(s); rc != TRANSCRIBE_OK) return rc;
  ggml_context* ctx = s.compute_ctx;
  const size_t mel_floats = static_cast<size_t>(hp.fe.num_mels) * static_cast<size_t>(input_frames);
  // Speaker supervision hands every item the same features: one subsampling serves them all.
  bool same_features = true;
  for (const StreamBatchItem& it : items)
    same_features = same_features && std::equal(it.mel, it.mel + mel_floats, items[0].mel);
  const bool masks = items[0].spk_mask != nullptr && items[0].bg_mask != nullptr;
  const int64_t D = hp.d_model;
  std::vector<ggml_tensor*> mel_ins;
  ggml_tensor* x = nullptr;
  int64_t T = 0;
  if (!stem_batch(ctx, m, items, input_frames, drop, same_features, mel_ins, x, T))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_tensor* spk_in = nullptr;
  ggml_tensor* bg_in = nullptr;
  if (hp.spk_kernel_enabled) {
    if (masks) {
      spk_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, T, B);
      bg_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, T, B);
      if (spk_in == nullptr || bg_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
      ggml_set_name(spk_in, "stream.spk_mask.in");
      ggml_set_name(bg_in, "stream.bg_mask.in");
      ggml_set_input(spk_in);
      ggml_set_input(bg_in);
    }
    x = inject_speaker_kernels(ctx, x, m.weights.speaker_kernels, true, spk_in, bg_in);
  }
  EncoderGraph g;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr || x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t t_cache = items[0].io.k_in[0]->ne[1];
  const int32_t k1 = conv_cache_frames(hp);
  const int64_t t_pos = t_cache + 2 * T - 1;
  // Every item's memo holds the same projections: the first one of this length serves them all.
  const StreamBatchItem* memo = nullptr;
  for (const StreamBatchItem& it : items)
    if (memo == nullptr && it.io.memo_rows == t_pos && it.io.pos_proj.size() == n_layers) memo = &it;
  table_used = memo == nullptr;
  const int kv_type = s.flash_mode == 1 ? 0 : s.flash_mode == 2 ? GGML_TYPE_F16 : blocks::kFlashKvAuto;
  std::vector<ggml_tensor*> time_out(n_layers), k_out(n_layers), v_out(n_layers), parts(items.size());
  const auto stacked = [&](std::vector<ggml_tensor*> StreamCacheIO::*list, size_t i) {
    for (size_t b = 0; b < items.size(); ++b) parts[b] = (items[b].io.*list)[i];
    return stack(ctx, parts);
  };
  blocks::FastConformerStackOptions so;
  so.frames = x;
  so.layer = layer_base(hp, kv_type, m.backend_name.c_str());
  so.n_layers = static_cast<int>(n_layers);
  so.keep_blocks = false;
  so.table_name = "stream.pos_emb.in";
  so.table_rows = [&](int64_t) -> int64_t { return table_used ? t_pos : 0; };
  so.layer_inputs = [&](int64_t, blocks::ConformerOptions& opt) {
    g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_cache + T, T, 1, B);
    ggml_set_name(g.chunked_mask_in, "stream.attn.chunked_mask.in");
    ggml_set_input(g.chunked_mask_in);
    opt = stream_layer_options(opt, g);
    return true;
  };
  so.each_layer = [&](int li, blocks::ConformerOptions& opt) {
    const size_t i = static_cast<size_t>(li);
    time_out[i] = batch_output(ctx, k1, D, B, "stream.cache_tm_out.%d", li);
    k_out[i] = batch_output(ctx, D, t_cache, B, "stream.cache_k_out.%d", li);
    v_out[i] = batch_output(ctx, D, t_cache, B, "stream.cache_v_out.%d", li);
    opt.conv_cache = stacked(&StreamCacheIO::time_in, i);
    opt.conv_cache_out = time_out[i];
    // Only marks the layer as cached: the keys and values come from their own caches.
    opt.input_cache = items[0].io.channel_in[i];
    opt.k_cache = stacked(&StreamCacheIO::k_in, i);
    opt.v_cache = stacked(&StreamCacheIO::v_in, i);
    opt.k_cache_out = k_out[i];
    opt.v_cache_out = v_out[i];
    opt.pos_proj = memo != nullptr ? memo->io.pos_proj[i] : nullptr;
  };
  const blocks::FastConformerStack layers =
      blocks::fastconformer_stack(ctx, nullptr, m.weights.pre, m.weights.layers, so);
  g.pos_emb_in = layers.pos_in;
  x = layers.out;
  if (x == nullptr) {
    log_printf(LOG_ERROR, "parakeet streaming encoder: a conformer block cannot be built");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_set_name(x, "enc.final");
  ggml_set_output(x);
  ggml_build_forward_expand(g.graph, x);
  if (!blocks::audio_lm::ensure_sched(s.sched, m.backends.backends, 8192)) {
    log_printf(LOG_ERROR, "parakeet stream: sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (!family::alloc_graph(s.sched, g.graph, "parakeet stream: alloc_graph failed"))
    return TRANSCRIBE_ERR_BACKEND;
  for (size_t b = 0; b < mel_ins.size(); ++b)
    ggml_backend_tensor_set(mel_ins[b], items[b].mel, 0, mel_floats * sizeof(float));
  const int32_t T32 = static_cast<int32_t>(T), tc32 = static_cast<int32_t>(t_cache);
  if (spk_in != nullptr && bg_in != nullptr) {
    std::vector<float> spk(static_cast<size_t>(T * B), 1.0f), bg(static_cast<size_t>(T * B), 0.0f);
    for (size_t b = 0; b < items.size(); ++b)
      for (int i = 0; i < std::min(T32, items[b].mask_frames); ++i) {
        spk[b * static_cast<size_t>(T) + static_cast<size_t>(i)] = items[b].spk_mask[i];
        bg[b * static_cast<size_t>(T) + static_cast<size_t>(i)] = items[b].bg_mask[i];
      }
    ggml_backend_tensor_set(spk_in, spk.data(), 0, spk.size() * sizeof(float));
    ggml_backend_tensor_set(bg_in, bg.data(), 0, bg.size() * sizeof(float));
  }
  if (g.pos_emb_in != nullptr) {
    build_pos_table(s.pos_emb, s.inv_freq, hp.d_model, static_cast<int32_t>(t_pos), tc32 + T32 - 1);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
  }
  {
    std::vector<float> all, one;
    for (const StreamBatchItem& it : items) {
      build_stream_mask(one, T32, tc32, it.cache_fill, it.att_left, it.att_right);
      all.insert(all.end(), one.begin(), one.end());
    }
    ggml_backend_tensor_set(g.chunked_mask_in, all.data(), 0, all.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, g.graph, [&](int status) {
        log_printf(LOG_ERROR, "parakeet stream: graph_compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int rc =
      read_batch_outputs(items, x, time_out, k_out, v_out, static_cast<size_t>(D) * static_cast<size_t>(T));
  if (rc != TRANSCRIBE_OK) return rc;
  t_out = T32;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
