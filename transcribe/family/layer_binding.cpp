// The shared blocks' layer binding (see layer_binding.h).
#include "family/layer_binding.h"

#include <string>

namespace transcribe {

bool bind_granite_conformer_layer(ggml_context* ctx, blocks::GraniteConformerLayer& l, int i,
                                  const GraniteLayerDims& d, char sep, const char* family) {
  using Kind = WeightKind;
  const auto bind = [&](ggml_tensor*& slot, const std::string& suffix, Kind kind,
                        std::initializer_list<int64_t> ne) {
    return bind_weight(ctx, slot, layer_tensor_name("enc.blocks.", i, suffix.c_str()), kind, ne, family);
  };
  const auto part = [sep](const char* module, const char* rest) { return std::string(module) + sep + rest; };
  const int64_t H = d.hidden, F = d.ffn, A = d.attn, C = d.conv;
  return bind(l.norm_ff1_w, "norm_ff1.weight", Kind::f32, {H}) &&
         bind(l.norm_ff1_b, "norm_ff1.bias", Kind::f32, {H}) &&
         bind(l.ff1_up_w, part("ff1", "up.weight"), Kind::any, {H, F}) &&
         bind(l.ff1_up_b, part("ff1", "up.bias"), Kind::f32, {F}) &&
         bind(l.ff1_down_w, part("ff1", "down.weight"), Kind::any, {F, H}) &&
         bind(l.ff1_down_b, part("ff1", "down.bias"), Kind::f32, {H}) &&
         bind(l.norm_attn_w, "norm_attn.weight", Kind::f32, {H}) &&
         bind(l.norm_attn_b, "norm_attn.bias", Kind::f32, {H}) &&
         bind(l.attn_q, part("attn", "q.weight"), Kind::any, {H, A}) &&
         bind(l.attn_kv, part("attn", "kv.weight"), Kind::any, {H, 2 * A}) &&
         bind(l.attn_out_w, part("attn", "out.weight"), Kind::any, {A, H}) &&
         bind(l.attn_out_b, part("attn", "out.bias"), Kind::f32, {H}) &&
         bind(l.rel_pos, part("attn", "rel_pos_emb.weight"), Kind::any, {d.head_dim, d.rel_positions}) &&
         bind(l.norm_conv_w, "norm_conv.weight", Kind::f32, {H}) &&
         bind(l.norm_conv_b, "norm_conv.bias", Kind::f32, {H}) &&
         bind(l.pw1_w, part("conv", "pointwise1.weight"), Kind::f32_or_f16, {1, H, 2 * C}) &&
         bind(l.pw1_b, part("conv", "pointwise1.bias"), Kind::f32, {2 * C}) &&
         bind(l.dw_w, part("conv", "depthwise.weight"), Kind::f32_or_f16, {d.kernel, 1, C}) &&
         bind(l.bn_w, part("conv", "bn.weight"), Kind::f32, {C}) &&
         bind(l.bn_b, part("conv", "bn.bias"), Kind::f32, {C}) &&
         bind(l.bn_mean, part("conv", "bn.running_mean"), Kind::f32, {C}) &&
         bind(l.bn_var, part("conv", "bn.running_var"), Kind::f32, {C}) &&
         bind(l.pw2_w, part("conv", "pointwise2.weight"), Kind::f32_or_f16, {1, C, H}) &&
         bind(l.pw2_b, part("conv", "pointwise2.bias"), Kind::f32, {H}) &&
         bind(l.norm_ff2_w, "norm_ff2.weight", Kind::f32, {H}) &&
         bind(l.norm_ff2_b, "norm_ff2.bias", Kind::f32, {H}) &&
         bind(l.ff2_up_w, part("ff2", "up.weight"), Kind::any, {H, F}) &&
         bind(l.ff2_up_b, part("ff2", "up.bias"), Kind::f32, {F}) &&
         bind(l.ff2_down_w, part("ff2", "down.weight"), Kind::any, {F, H}) &&
         bind(l.ff2_down_b, part("ff2", "down.bias"), Kind::f32, {H}) &&
         bind(l.norm_post_w, "norm_post.weight", Kind::f32, {H}) &&
         bind(l.norm_post_b, "norm_post.bias", Kind::f32, {H});
}

}  // namespace transcribe
