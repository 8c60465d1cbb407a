// The shared blocks' layer weights bound from a file's tensors, block by block: a causal decoder
// block and a biased pre-norm encoder block (the audio-language-model families), and a Granite
// conformer layer (both Granite families); and the decoder blocks' gate/up pairs to pack.
// A family binds its other tensors itself and checks what its own graphs need beyond these.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/granite_conformer.h"
#include "core/backend.h"

namespace transcribe {

// The widths of a causal decoder block: its hidden width, the query and key/value projections',
// the feed-forward's, and one head's (for q_norm and k_norm).
struct DecoderLayerDims {
  int64_t hidden = 0;
  int64_t q = 0;
  int64_t kv = 0;
  int64_t ffn = 0;
  int64_t head_dim = 0;
};

// Binds block i's tensors, named "<prefix><i>.<name>", in the order the files list them: the two
// norms, q, k, v and o, then q_norm and k_norm for a layer that has them, then gate, up and down.
// False at the first one missing or misshapen (bind_weight has logged which).
template <class Layer>
bool bind_decoder_layer(ggml_context* ctx, Layer& l, const char* prefix, int i, const DecoderLayerDims& d,
                        const char* family) {
  using Kind = WeightKind;
  const auto bind = [&](ggml_tensor*& slot, const char* suffix, Kind kind,
                        std::initializer_list<int64_t> ne) {
    return bind_weight(ctx, slot, layer_tensor_name(prefix, i, suffix), kind, ne, family);
  };
  bool ok = bind(l.norm_attn, "norm_attn.weight", Kind::f32, {d.hidden}) &&
            bind(l.norm_ffn, "norm_ffn.weight", Kind::f32, {d.hidden}) &&
            bind(l.q, "attn.q.weight", Kind::any, {d.hidden, d.q}) &&
            bind(l.k, "attn.k.weight", Kind::any, {d.hidden, d.kv}) &&
            bind(l.v, "attn.v.weight", Kind::any, {d.hidden, d.kv}) &&
            bind(l.o, "attn.o.weight", Kind::any, {d.q, d.hidden});
  if constexpr (requires { l.q_norm; }) {
    ok = ok && bind(l.q_norm, "attn.q_norm.weight", Kind::f32, {d.head_dim}) &&
         bind(l.k_norm, "attn.k_norm.weight", Kind::f32, {d.head_dim});
  }
  return ok && bind(l.gate, "ffn.gate.weight", Kind::any, {d.hidden, d.ffn}) &&
         bind(l.up, "ffn.up.weight", Kind::any, {d.hidden, d.ffn}) &&
         bind(l.down, "ffn.down.weight", Kind::any, {d.ffn, d.hidden});
}

// The widths of a pre-norm encoder block with biases: its width and its feed-forward's.
struct EncoderLayerDims {
  int64_t width = 0;
  int64_t ffn = 0;
};

// Binds block i's tensors, named "<prefix><i>.<name>", in the order the files list them: the
// attention's norm (weight and bias), q, k (with its bias where the layer has one), v and the output
// projection, then the feed-forward's norm, fc1 and fc2. False at the first one missing or
// misshapen (bind_weight has logged which).
template <class Layer>
bool bind_encoder_layer(ggml_context* ctx, Layer& l, const char* prefix, int i, const EncoderLayerDims& d,
                        const char* family) {
  using Kind = WeightKind;
  const auto bind = [&](ggml_tensor*& slot, const char* suffix, Kind kind,
                        std::initializer_list<int64_t> ne) {
    return bind_weight(ctx, slot, layer_tensor_name(prefix, i, suffix), kind, ne, family);
  };
  const int64_t e = d.width, f = d.ffn;
  bool ok = bind(l.norm_attn_w, "norm_attn.weight", Kind::f32, {e}) &&
            bind(l.norm_attn_b, "norm_attn.bias", Kind::f32, {e}) &&
            bind(l.q_w, "attn.q.weight", Kind::any, {e, e}) && bind(l.q_b, "attn.q.bias", Kind::f32, {e}) &&
            bind(l.k_w, "attn.k.weight", Kind::any, {e, e});
  if constexpr (requires { l.k_b; }) ok = ok && bind(l.k_b, "attn.k.bias", Kind::f32, {e});
  return ok && bind(l.v_w, "attn.v.weight", Kind::any, {e, e}) &&
         bind(l.v_b, "attn.v.bias", Kind::f32, {e}) && bind(l.out_w, "attn.out.weight", Kind::any, {e, e}) &&
         bind(l.out_b, "attn.out.bias", Kind::f32, {e}) &&
         bind(l.norm_ffn_w, "norm_ffn.weight", Kind::f32, {e}) &&
         bind(l.norm_ffn_b, "norm_ffn.bias", Kind::f32, {e}) &&
         bind(l.fc1_w, "ffn.fc1.weight", Kind::any, {e, f}) &&
         bind(l.fc1_b, "ffn.fc1.bias", Kind::f32, {f}) &&
         bind(l.fc2_w, "ffn.fc2.weight", Kind::any, {f, e}) && bind(l.fc2_b, "ffn.fc2.bias", Kind::f32, {e});
}

// The decoder blocks' gate and up matrices with the slot of their packed pair, for
// finish_audio_lm_load once the weights are read.
template <class Layer>
std::vector<blocks::GateUpEntry> gate_up_entries(std::vector<Layer>& layers) {
  std::vector<blocks::GateUpEntry> entries;
  for (Layer& l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
  return entries;
}

// The widths of a Granite conformer layer: hidden, feed-forward, attention (heads x head width),
// one head's, the relative-position rows (2 x context + 1), the convolution's channels and kernel.
struct GraniteLayerDims {
  int64_t hidden = 0;
  int64_t ffn = 0;
  int64_t attn = 0;
  int64_t head_dim = 0;
  int64_t rel_positions = 0;
  int64_t conv = 0;
  int64_t kernel = 0;
};

// Binds encoder layer i ("enc.blocks.<i>."), its module and part names joined by `sep` ("ff1.up" in
// one family's files, "ff1_up" in the other's), in file order. False at the first tensor missing or
// misshapen (bind_weight has logged which).
bool bind_granite_conformer_layer(ggml_context* ctx, blocks::GraniteConformerLayer& l, int i,
                                  const GraniteLayerDims& d, char sep, const char* family);

}  // namespace transcribe
