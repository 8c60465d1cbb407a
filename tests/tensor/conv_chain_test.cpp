// Convolutions and the nodes after them that only they feed (a bias, per-channel steps, an
// activation, padding, the transpose the next product reads), and a GLU into its padded transpose,
// run as one pass: the same bits as the nodes one by one, values within rounding of double
// precision, and the inner results never stored.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

using namespace tensor_test;

namespace {

bool overlap(const ggml_tensor* a, const ggml_tensor* b) {
  const char* a0 = (const char*)a->data;
  const char* b0 = (const char*)b->data;
  return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

class ConvChains : public ::testing::TestWithParam<int> {};

// A graph whose result is `out` alone, computed once; `untouched`, when set, gets a byte pattern
// after allocation, and *stored tells whether the computation wrote over it (a chain run as one pass
// never stores its inner results), where its room is not the result's own (an in-place chain).
Host compute_one(Harness& h, ggml_cgraph* gf, ggml_tensor* out, ggml_tensor* untouched = nullptr,
                 bool* stored = nullptr) {
  ggml_set_output(out);
  ggml_build_forward_expand(gf, out);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf)) << ggml_get_last_error();
  for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  if (untouched) ggml_backend_tensor_memset(untouched, 0x7f, 0, ggml_nbytes(untouched));
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_SUCCESS) << ggml_get_last_error();
  if (untouched && stored && overlap(untouched, out)) {
    *stored = false;
  } else if (untouched && stored) {
    std::vector<uint8_t> raw(ggml_nbytes(untouched));
    ggml_backend_tensor_get(untouched, raw.data(), 0, raw.size());
    *stored = false;
    for (uint8_t v : raw) *stored = *stored || v != 0x7f;
  }
  return Harness::read(out);
}

// A convolution of few taps (a spectrogram's first one), its bias, ReLU and the zero rows and
// columns the next convolution reads, as one pass, against the nodes one by one (a reader of the
// convolution's own result in between keeps it stored) and against double precision.
TEST_P(ConvChains, FewTapConvolutionBiasReluAndPadding) {
  struct Case {
    const char* what;
    int64_t w, h, kw, kh, ic, oc, n;
    int s, p, d;
    bool bias, relu;
    int left, right, top, bottom;  // a PAD after them, when any is set
  };
  const Case cases[] = {
      {"causal stem: bias, ReLU, padding before and after", 37, 29, 3, 3, 1, 20, 1, 2, 0, 1, true, true, 2, 1,
       2, 1},
      {"padded stem: bias and ReLU", 37, 29, 3, 3, 1, 20, 1, 2, 1, 1, true, true, 0, 0, 0, 0},
      {"bias alone", 12, 9, 3, 3, 1, 3, 1, 1, 1, 1, true, false, 0, 0, 0, 0},
      {"two channels, a batch, dilated, padded on one side", 15, 11, 2, 3, 2, 5, 2, 1, 2, 2, true, true, 0, 3,
       1, 0},
  };
  const int threads = GetParam();
  uint32_t seed = 140;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Host k = random_host(c.kw, c.kh, c.ic, c.oc, seed++), x = random_host(c.w, c.h, c.ic, c.n, seed++);
    const Host b = random_host(c.oc, 1, 1, 1, seed++);
    const bool pad = c.left || c.right || c.top || c.bottom;
    auto run = [&](bool split, bool* stored) {
      Harness h(threads);
      ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
      ggml_tensor* conv = ggml_conv_2d(h.ctx, h.input(k), h.input(x), c.s, c.s, c.p, c.p, c.d, c.d);
      ggml_tensor* t = conv;
      ggml_build_forward_expand(gf, t);
      if (split) expand_between(h, gf, conv);
      if (c.bias) t = ggml_add(h.ctx, t, ggml_reshape_4d(h.ctx, h.input(b), 1, 1, c.oc, 1));
      if (c.relu) t = ggml_relu(h.ctx, t);
      if (pad) t = ggml_pad_ext(h.ctx, t, c.left, c.right, c.top, c.bottom, 0, 0, 0, 0);
      return compute_one(h, gf, t, conv, stored);
    };
    bool fused_stored = true;
    const Host fused = run(false, &fused_stored), split = run(true, nullptr);
    EXPECT_FALSE(fused_stored) << "the convolution's own result was stored";
    expect_same_bits(fused, split, c.what);
    std::vector<double> y;
    const Host shape = conv_double(k, x, c.s, c.s, c.p, c.p, c.d, c.d, false, &y);
    Host want(shape.ne[0] + c.left + c.right, shape.ne[1] + c.top + c.bottom, c.oc, c.n);
    want.each([&](int64_t i0, int64_t i1, int64_t oc, int64_t n) {
      const int64_t ow = i0 - c.left, oh = i1 - c.top;
      if (ow < 0 || ow >= shape.ne[0] || oh < 0 || oh >= shape.ne[1]) return;
      double v =
          y[(size_t)(((n * c.oc + oc) * shape.ne[1] + oh) * shape.ne[0] + ow)] + (c.bias ? b.at(oc) : 0.0);
      if (c.relu) v = std::max(v, 0.0);
      want.at(i0, i1, oc, n) = (float)v;
    });
    expect_near(fused, want, 1e-5f, c.what);
  }
}

// A depthwise convolution with the per-channel steps after it (its bias, a batch norm's scale and
// shift, SiLU or ReLU) and, in 1-D, the transpose back to channels first, as one pass: channel
// counts off the blocks of 16, one frame, a batch, symmetric padding and stride 2 in 2-D.
TEST_P(ConvChains, DepthwiseConvolutionWithChannelStepsAndTranspose) {
  struct Case {
    const char* what;
    int64_t w, h, c, n, kw, kh;
    int s, p;
    const char* steps;  // a: add, m: mul, s: silu, r: relu
    bool transpose;
  };
  const Case cases[] = {
      {"a block's causal conv, batch norm, SiLU, transposed", 21, 1, 40, 1, 9, 1, 1, 0, "amas", true},
      {"one frame", 9, 1, 32, 1, 9, 1, 1, 0, "amas", true},
      {"a batch, symmetric padding, ReLU", 14, 1, 17, 2, 5, 1, 1, 2, "ar", true},
      {"steps without the transpose", 14, 1, 20, 1, 3, 1, 1, 1, "ms", false},
      {"the stem's 2-D, stride 2, bias", 19, 15, 20, 2, 3, 3, 2, 1, "a", false},
  };
  const int threads = GetParam();
  uint32_t seed = 160;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Host k = random_host(c.kw, c.kh, 1, c.c, seed++),
               x = random_host(c.w, c.h, c.c, c.n, seed++, -2.0f, 2.0f);
    std::vector<Host> vecs;
    for (const char* s = c.steps; *s; ++s) vecs.push_back(random_host(c.c, 1, 1, 1, seed++, 0.5f, 1.5f));
    const bool one_d = c.h == 1;
    auto run = [&](bool split, bool* stored) {
      Harness h(threads);
      ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
      ggml_tensor* conv =
          ggml_conv_2d_dw_direct(h.ctx, h.input(k), h.input(x), c.s, c.s, c.p, one_d ? 0 : c.p, 1, 1);
      ggml_build_forward_expand(gf, conv);
      if (split) expand_between(h, gf, conv);
      // As the conformer's module has it: [T, C, N] in 1-D, the vectors [1, C].
      ggml_tensor* t = one_d ? ggml_reshape_3d(h.ctx, conv, conv->ne[0], c.c, c.n) : conv;
      for (size_t i = 0; c.steps[i]; ++i) {
        ggml_tensor* v = one_d ? ggml_reshape_2d(h.ctx, h.input(vecs[i]), 1, c.c)
                               : ggml_reshape_4d(h.ctx, h.input(vecs[i]), 1, 1, c.c, 1);
        switch (c.steps[i]) {
          case 'a':
            t = ggml_add(h.ctx, t, v);
            break;
          case 'm':
            t = ggml_mul(h.ctx, t, v);
            break;
          case 's':
            t = ggml_silu(h.ctx, t);
            break;
          default:
            t = ggml_relu(h.ctx, t);
        }
      }
      if (c.transpose) t = ggml_cont(h.ctx, ggml_permute(h.ctx, t, 1, 0, 2, 3));
      return compute_one(h, gf, t, conv, stored);
    };
    bool fused_stored = true;
    const Host fused = run(false, &fused_stored), split = run(true, nullptr);
    EXPECT_FALSE(fused_stored) << "the convolution's own result was stored";
    expect_same_bits(fused, split, c.what);
    std::vector<double> y;
    const Host shape = conv_double(k, x, c.s, c.s, c.p, one_d ? 0 : c.p, 1, 1, true, &y);
    const int64_t OW = shape.ne[0], OH = shape.ne[1];
    Host want = c.transpose ? Host(c.c, OW, c.n) : Host(OW, OH, c.c, c.n);
    if (one_d && !c.transpose) want = Host(OW, c.c, c.n);
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t ch = 0; ch < c.c; ++ch)
        for (int64_t oh = 0; oh < OH; ++oh)
          for (int64_t ow = 0; ow < OW; ++ow) {
            double v = y[(size_t)(((n * c.c + ch) * OH + oh) * OW + ow)];
            for (size_t i = 0; c.steps[i]; ++i) {
              const double u = vecs[i].at(ch);
              if (c.steps[i] == 'a') v += u;
              if (c.steps[i] == 'm') v *= u;
              if (c.steps[i] == 's') v = v / (1.0 + std::exp(-v));
              if (c.steps[i] == 'r') v = std::max(v, 0.0);
            }
            if (c.transpose) {
              want.at(ch, ow, n) = (float)v;
            } else if (one_d) {
              want.at(ow, ch, n) = (float)v;
            } else {
              want.at(ow, oh, ch, n) = (float)v;
            }
          }
    expect_near(fused, want, 1e-5f, c.what);
  }
}

// A depthwise convolution at the edges of its rows: a kernel wider than the input, padding past the
// kernel (outputs no tap reaches), strides with dilations, one input column, one channel over a
// batch, channel counts off the blocks of 16, an F16 kernel and an input whose rows are not dense;
// alone and with a step and the transpose after it, against double precision.
TEST_P(ConvChains, DepthwiseRowsAtTheirEdges) {
  struct Case {
    const char* what;
    int64_t w, h, c, n, kw, kh;
    int s0, s1, p0, p1, d0, d1;
    bool f16_kernel, strided_input;
  };
  const Case cases[] = {
      {"kernel wider than the input", 3, 1, 18, 1, 9, 1, 1, 1, 4, 0, 1, 1, false, false},
      {"padding past the kernel", 5, 1, 16, 2, 3, 1, 1, 1, 4, 0, 1, 1, false, false},
      {"stride 3, dilation 2", 23, 1, 20, 1, 4, 1, 3, 1, 2, 0, 2, 1, false, false},
      {"one input column", 1, 1, 17, 1, 1, 1, 1, 1, 0, 0, 1, 1, false, false},
      {"one channel, a batch", 12, 1, 1, 3, 5, 1, 1, 1, 2, 0, 1, 1, false, false},
      {"33 channels, 2-D, strides and dilations apart", 13, 11, 33, 2, 3, 3, 2, 3, 2, 1, 3, 2, false, false},
      {"F16 kernel", 19, 1, 24, 1, 7, 1, 1, 1, 3, 0, 1, 1, true, false},
      {"rows not dense", 15, 1, 21, 2, 5, 1, 2, 1, 1, 0, 1, 1, false, true},
  };
  const int threads = GetParam();
  uint32_t seed = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host k = random_host(c.kw, c.kh, 1, c.c, seed++);
    const Host x = random_host(c.w, c.h, c.c, c.n, seed++, -2.0f, 2.0f);
    const Host bias = random_host(c.c, 1, 1, 1, seed++);
    if (c.f16_kernel)
      for (float& v : k.v) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    const bool one_d = c.h == 1;
    // chained: the bias and (in 1-D) the transpose after the convolution.
    auto run = [&](bool chained) {
      Harness h(threads);
      ggml_tensor* in =
          c.strided_input ? ggml_permute(h.ctx, h.input(permute(x, 1, 2, 0, 3)), 2, 0, 1, 3) : h.input(x);
      ggml_tensor* t = ggml_conv_2d_dw_direct(h.ctx, h.input(k, c.f16_kernel ? GGML_TYPE_F16 : GGML_TYPE_F32),
                                              in, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
      if (chained) {
        t = one_d ? ggml_add(h.ctx, ggml_reshape_3d(h.ctx, t, t->ne[0], c.c, c.n),
                             ggml_reshape_2d(h.ctx, h.input(bias), 1, c.c))
                  : ggml_add(h.ctx, t, ggml_reshape_4d(h.ctx, h.input(bias), 1, 1, c.c, 1));
        if (one_d) t = ggml_cont(h.ctx, ggml_permute(h.ctx, t, 1, 0, 2, 3));
      }
      return h.run(t);
    };
    Host y = conv_double(k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true);
    expect_near(run(false), y, 1e-5f, c.what);
    Host want = one_d ? Host(c.c, y.ne[0], c.n) : y;
    y.each([&](int64_t ow, int64_t oh, int64_t ch, int64_t n) {
      const float v = (float)((double)y.at(ow, oh, ch, n) + bias.at(ch));
      if (one_d) {
        want.at(ch, ow, n) = v;
      } else {
        want.at(ow, oh, ch, n) = v;
      }
    });
    expect_near(run(true), want, 1e-5f, c.what);
  }
}

// Per-channel values computed in the graph rather than loaded: their rooms are free once the step
// that reads them is done, and the planner may give them to the chain's transposed result, which
// the one pass writes while later channels still read them. Here both vectors and the convolution
// lie side by side, where the result could take their joined room: they are kept to the chain's
// end, and every channel meets its own values in the one pass.
TEST_P(ConvChains, DepthwiseStepsOverComputedVectors) {
  const int64_t w = 40, c = 68;  // 68 channels: each vector's room is longer than its values
  const Host k = random_host(3, 1, 1, c, 220), x = random_host(w, 1, c, 1, 221, -2.0f, 2.0f);
  const Host scale = random_host(c, 1, 1, 1, 222, 0.5f, 1.5f), shift = random_host(c, 1, 1, 1, 223);
  auto run = [&](bool split) {
    Harness h(GetParam());
    ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
    ggml_tensor* s = ggml_scale(h.ctx, h.input(scale), 1.0f);
    ggml_tensor* b = ggml_scale(h.ctx, h.input(shift), 1.0f);
    ggml_build_forward_expand(gf, s);
    ggml_build_forward_expand(gf, b);
    ggml_tensor* conv = ggml_conv_2d_dw_direct(h.ctx, h.input(k), h.input(x), 1, 1, 1, 0, 1, 1);
    ggml_build_forward_expand(gf, conv);
    if (split) expand_between(h, gf, conv);
    ggml_tensor* t = ggml_reshape_3d(h.ctx, conv, w, c, 1);
    t = ggml_mul(h.ctx, t, ggml_reshape_2d(h.ctx, s, 1, c));
    t = ggml_add(h.ctx, t, ggml_reshape_2d(h.ctx, b, 1, c));
    ggml_tensor* out = ggml_cont(h.ctx, ggml_permute(h.ctx, t, 1, 0, 2, 3));
    const Host got = compute_one(h, gf, out);
    if (!split) {
      EXPECT_FALSE(overlap(out, s) || overlap(out, b)) << "the result was placed over the values it reads";
    }
    return got;
  };
  const Host fused = run(false), split = run(true);
  expect_same_bits(fused, split, "computed channel values");
  std::vector<double> y;
  conv_double(k, x, 1, 1, 1, 0, 1, 1, true, &y);
  Host want(c, w);
  want.each([&](int64_t ch, int64_t t, int64_t, int64_t) {
    want.at(ch, t) = (float)(y[(size_t)(ch * w + t)] * scale.at(ch) + shift.at(ch));
  });
  expect_near(fused, want, 1e-5f, "computed channel values");
}

// In 2-D the chain's result can come to lie over a computed vector too (a step that reads the
// previous one through a reshape takes a room of its own, placed once the vector's last reader is
// done): the chain then runs node by node, with every channel's own values.
TEST_P(ConvChains, DepthwiseStepsOverAComputedVectorIn2D) {
  const int64_t w = 9, hgt = 7, c = 20;
  const Host k = random_host(3, 3, 1, c, 230), x = random_host(w, hgt, c, 1, 231, -2.0f, 2.0f);
  const Host scale = random_host(c, 1, 1, 1, 232, 0.5f, 1.5f), shift = random_host(c, 1, 1, 1, 233);
  auto run = [&](bool split) {
    Harness h(GetParam());
    ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
    ggml_tensor* s = ggml_scale(h.ctx, h.input(scale), 1.0f);
    ggml_build_forward_expand(gf, s);
    ggml_tensor* conv = ggml_conv_2d_dw_direct(h.ctx, h.input(k), h.input(x), 1, 1, 1, 1, 1, 1);
    ggml_build_forward_expand(gf, conv);
    if (split) expand_between(h, gf, conv);
    ggml_tensor* t =
        ggml_mul(h.ctx, ggml_reshape_3d(h.ctx, conv, w * hgt, c, 1), ggml_reshape_2d(h.ctx, s, 1, c));
    t = ggml_add(h.ctx, ggml_reshape_4d(h.ctx, t, w, hgt, c, 1),
                 ggml_reshape_4d(h.ctx, h.input(shift), 1, 1, c, 1));
    return compute_one(h, gf, t);
  };
  const Host fused = run(false), split = run(true);
  expect_same_bits(fused, split, "a computed vector in 2-D");
  std::vector<double> y;
  const Host shape = conv_double(k, x, 1, 1, 1, 1, 1, 1, true, &y);
  Host want = shape;
  want.each([&](int64_t ow, int64_t oh, int64_t ch, int64_t) {
    want.at(ow, oh, ch) = (float)(y[(size_t)((ch * hgt + oh) * w + ow)] * scale.at(ch) + shift.at(ch));
  });
  expect_near(fused, want, 1e-5f, "a computed vector in 2-D");
}

// A GLU of a result's two halves written straight into its transpose with zero frames either side
// (or none), as the depthwise convolution after it reads it: against the nodes one by one and double
// precision.
TEST_P(ConvChains, GluIntoItsPaddedTranspose) {
  struct Case {
    const char* what;
    int64_t d, t, b;
    int left, right;
    bool pad;  // a PAD of the transpose; else a CONT
  };
  const Case cases[] = {
      {"causal frames before", 40, 21, 1, 8, 0, true},
      {"frames on both sides, a batch", 24, 35, 2, 3, 2, true},
      {"one frame", 16, 1, 1, 4, 0, true},
      {"a dense transpose", 33, 17, 1, 0, 0, false},
  };
  const int threads = GetParam();
  uint32_t seed = 180;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Host y = random_host(2 * c.d, c.t, c.b, 1, seed++, -4.0f, 4.0f);
    auto run = [&](bool split, bool* stored) {
      Harness h(threads);
      ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
      ggml_tensor* ty = ggml_scale(h.ctx, h.input(y), 1.0f);  // computed, as a product's result is
      ggml_tensor* a = ggml_view_3d(h.ctx, ty, c.d, c.t, c.b, ty->nb[1], ty->nb[2], 0);
      ggml_tensor* g =
          ggml_view_3d(h.ctx, ty, c.d, c.t, c.b, ty->nb[1], ty->nb[2], (size_t)c.d * sizeof(float));
      ggml_tensor* sig = ggml_sigmoid(h.ctx, g);
      ggml_build_forward_expand(gf, sig);
      if (split) expand_between(h, gf, sig);
      ggml_tensor* t = ggml_permute(h.ctx, ggml_mul(h.ctx, a, sig), 1, 0, 2, 3);
      t = c.pad ? ggml_pad_ext(h.ctx, t, c.left, c.right, 0, 0, 0, 0, 0, 0) : ggml_cont(h.ctx, t);
      return compute_one(h, gf, t, sig, stored);
    };
    bool fused_stored = true;
    const Host fused = run(false, &fused_stored), split = run(true, nullptr);
    EXPECT_FALSE(fused_stored) << "the sigmoid's result was stored";
    expect_same_bits(fused, split, c.what);
    Host want(c.t + c.left + c.right, c.d, c.b);
    for (int64_t b = 0; b < c.b; ++b)
      for (int64_t ch = 0; ch < c.d; ++ch)
        for (int64_t t = 0; t < c.t; ++t) {
          const double gate = 1.0 / (1.0 + std::exp(-(double)y.at(c.d + ch, t, b)));
          want.at(c.left + t, ch, b) = (float)(y.at(ch, t, b) * gate);
        }
    expect_near(fused, want, 1e-5f, c.what);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ConvChains, ::testing::Values(1, 4));

}  // namespace
