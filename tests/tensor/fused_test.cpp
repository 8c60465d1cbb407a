// Chains of nodes the engine computes in one pass (a product, its bias and an activation or a
// residual sum; a norm with its weight and bias) give the same bits as the same nodes computed one by one,
// whatever the allocator makes of their memory.
#include <cstring>
#include <string>

#include "test_util.h"

using namespace tensor_test;

namespace {

struct Built {
  ggml_tensor* out;
  ggml_tensor* inner;          // the first node of the chain, read back too
  ggml_tensor* input;          // the chain's input
  ggml_tensor* mid = nullptr;  // a node between them, read back too when set
};

struct Results {
  Host out, inner, mid;
};

bool overlap(const ggml_tensor* a, const ggml_tensor* b) {
  const char* a0 = (const char*)a->data;
  const char* b0 = (const char*)b->data;
  return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

// Builds the chain with `split` set or not, computes it and returns its values; *placed_over tells
// whether the allocator put the result (or the node between) over the input's room.
template <typename Build>
Results compute_chain(int threads, bool split, Build build, bool* placed_over = nullptr) {
  Harness h(threads);
  ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
  const Built b = build(h, gf, split);
  ggml_set_output(b.out);
  ggml_set_output(b.inner);
  if (b.mid) ggml_set_output(b.mid);
  ggml_build_forward_expand(gf, b.out);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf)) << ggml_get_last_error();
  if (placed_over) *placed_over = overlap(b.out, b.input) || (b.mid && overlap(b.mid, b.input));
  for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_SUCCESS) << ggml_get_last_error();
  return {Harness::read(b.out), Harness::read(b.inner), b.mid ? Harness::read(b.mid) : Host()};
}

struct BiasCase {
  const char* name;
  int64_t K, M, N;
  bool per_row;  // bias [1, N] (one value per row of the result) instead of [M]
  enum ggml_type wtype;
  // X comes from a node whose last reader is the product, which the planner keeps to the end of the
  // chain; with a residual, the residual comes from a node and the result is written in its place (an
  // in-place ADD).
  bool computed_input;
  // What follows the sum: nothing, an activation, or a residual ADD with the residual first or second.
  enum { kNone, kGelu, kSilu, kResidFirst, kResidSecond } then = kNone;
  // The bias reaches the sum through a reshape (as a convolution's [C] bias becomes [1, C]): a view
  // node between the product and the sum that computes nothing.
  bool reshaped_bias = false;
  bool residual() const { return then == kResidFirst || then == kResidSecond; }
};

class Fused : public ::testing::TestWithParam<int> {};

TEST_P(Fused, ProductAndBiasGiveTheBitsOfTwoNodes) {
  const BiasCase cases[] = {
      {"bias per output", 96, 80, 300, false, GGML_TYPE_F32, false},
      {"bias per row", 96, 80, 300, true, GGML_TYPE_F32, false},
      {"F16 weights", 64, 48, 200, false, GGML_TYPE_F16, false},
      {"K tail, odd sizes", 37, 29, 61, false, GGML_TYPE_F32, false},
      // The sum would fit in the room of X, whose last reader is the product: X is still being read
      // by other tiles while the first ones finish.
      {"sum after a freed input", 128, 64, 1024, false, GGML_TYPE_F32, true},
      {"few rows", 64, 48, 4, false, GGML_TYPE_F32, false},
      {"bias then GELU", 96, 80, 300, false, GGML_TYPE_F32, false, BiasCase::kGelu},
      // Wider than tall: at 4 threads the tiles split the columns at 100, 200 and 300.
      {"bias then SiLU, column tiles", 64, 400, 100, false, GGML_TYPE_F32, false, BiasCase::kSilu},
      {"GELU, sum after a freed input", 128, 64, 1024, false, GGML_TYPE_F16, true, BiasCase::kGelu},
      // A decoder step: one or a few rows, the weight rows split over the threads in chunks.
      {"one row, F16, bias per output", 384, 1000, 1, false, GGML_TYPE_F16, false},
      {"few rows, F32, bias then GELU", 384, 1000, 3, false, GGML_TYPE_F32, false, BiasCase::kGelu},
      {"one row, Q8_0, bias per row", 256, 300, 1, true, GGML_TYPE_Q8_0, false},
      {"residual first", 96, 80, 300, false, GGML_TYPE_F32, false, BiasCase::kResidFirst},
      {"residual second, F16", 64, 400, 100, false, GGML_TYPE_F16, false, BiasCase::kResidSecond},
      {"one row, residual first", 384, 384, 1, false, GGML_TYPE_F16, false, BiasCase::kResidFirst},
      {"result over the residual", 128, 64, 1024, false, GGML_TYPE_F32, true, BiasCase::kResidFirst},
      {"one row, result over the residual", 384, 384, 1, false, GGML_TYPE_F16, true, BiasCase::kResidFirst},
      {"reshaped bias per row, GELU, sum after a freed input", 128, 64, 1024, true, GGML_TYPE_F32, true,
       BiasCase::kGelu, true},
      {"reshaped bias, one row, residual second", 384, 384, 1, false, GGML_TYPE_F16, false,
       BiasCase::kResidSecond, true},
  };
  const int threads = GetParam();
  for (const BiasCase& c : cases) {
    const Host w = random_host(c.K, c.M, 1, 1, 11), x = random_host(c.K, c.N, 1, 1, 12);
    const Host bias = c.per_row ? random_host(1, c.N, 1, 1, 13) : random_host(c.M, 1, 1, 1, 13);
    const Host resid = random_host(c.M, c.N, 1, 1, 14);
    bool overlapped = false;
    auto build = [&](Harness& h, ggml_cgraph* gf, bool split) {
      // The residual is computed first, so that the chain itself stays in one piece.
      ggml_tensor* tr = nullptr;
      if (c.residual()) {
        tr = h.input(resid);
        if (c.computed_input) tr = ggml_scale(h.ctx, tr, 0.5f);
        ggml_build_forward_expand(gf, tr);
      }
      ggml_tensor* tx = h.input(x);
      if (c.computed_input && !c.residual()) tx = ggml_scale(h.ctx, tx, 0.5f);
      ggml_tensor* mm = ggml_mul_mat(h.ctx, h.input(w, c.wtype), tx);
      ggml_build_forward_expand(gf, mm);
      ggml_tensor* tb = h.input(bias);
      if (c.reshaped_bias) tb = ggml_reshape_2d(h.ctx, tb, bias.ne[0], bias.ne[1]);
      if (split) expand_between(h, gf, tb);
      ggml_tensor* sum = ggml_add(h.ctx, mm, tb);
      if (c.then == BiasCase::kNone) return Built{sum, mm, tx};
      ggml_build_forward_expand(gf, sum);
      if (split) expand_between(h, gf, tb);
      if (c.residual()) {
        ggml_tensor* res = c.computed_input                  ? ggml_add_inplace(h.ctx, tr, sum)
                           : c.then == BiasCase::kResidFirst ? ggml_add(h.ctx, tr, sum)
                                                             : ggml_add(h.ctx, sum, tr);
        return Built{res, mm, tr, sum};
      }
      return Built{c.then == BiasCase::kGelu ? ggml_gelu_erf(h.ctx, sum) : ggml_silu(h.ctx, sum), mm, tx,
                   sum};
    };
    const auto split = compute_chain(threads, true, build);
    // A clash of tiles depends on timing: the overlapping case runs several times.
    Results fused;
    for (int rep = 0; rep < (c.computed_input ? 10 : 1); ++rep) {
      fused = compute_chain(threads, false, build, &overlapped);
      if (c.computed_input && c.residual()) {
        ASSERT_TRUE(overlapped) << c.name << ": the case no longer puts the result over its input";
      } else if (c.computed_input) {
        ASSERT_FALSE(overlapped) << c.name << ": the chain's results were placed over the product's input";
      }
      expect_same_bits(fused.out, split.out, std::string(c.name) + ": result");
      expect_same_bits(fused.inner, split.inner, std::string(c.name) + ": product");
      if (c.then != BiasCase::kNone) expect_same_bits(fused.mid, split.mid, std::string(c.name) + ": sum");
    }
    // And the values themselves, against a plain loop.
    Host want(c.M, c.N);
    want.each([&](int64_t m, int64_t n, int64_t, int64_t) {
      double s = 0.0;
      for (int64_t k = 0; k < c.K; ++k) {
        const float wv =
            c.wtype == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(w.at(k, m))) : w.at(k, m);
        s += (double)wv * x.at(k, n) * (c.computed_input && !c.residual() ? 0.5 : 1.0);
      }
      const double y = (double)((float)s + (c.per_row ? bias.at(0, n) : bias.at(m)));
      want.at(m, n) = (float)(c.then == BiasCase::kGelu   ? 0.5 * y * (1.0 + std::erf(y / std::sqrt(2.0)))
                              : c.then == BiasCase::kSilu ? y / (1.0 + std::exp(-y))
                              : c.residual() ? y + resid.at(m, n) * (c.computed_input ? 0.5 : 1.0)
                                             : y);
    });
    // Q8_0 rounds each block of weights to 8 bits: its values are checked against the unfused nodes.
    if (c.wtype != GGML_TYPE_Q8_0) expect_near(fused.out, want, 1e-4f, c.name);
  }
}

// Where another allocator (here a hand placement) puts the sum over X while the product still reads
// it, the chain is computed node by node rather than in one pass, and the bits stay those of the nodes
// computed apart.
TEST_P(Fused, ASumPlacedOverTheProductsInputByHandIsComputedNodeByNode) {
  const int64_t K = 128, M = 64, N = 1024;
  const Host w = random_host(K, M, 1, 1, 21), x = random_host(K, N, 1, 1, 22),
             bias = random_host(M, 1, 1, 1, 23);
  auto compute = [&](bool split) {
    ggml_init_params p{(size_t)(K * M + K * N + 3 * M * N + M) * sizeof(float) + (1 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* tw = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
    ggml_tensor* tb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M);
    std::memcpy(tw->data, w.v.data(), ggml_nbytes(tw));
    std::memcpy(tx->data, x.v.data(), ggml_nbytes(tx));
    std::memcpy(tb->data, bias.v.data(), ggml_nbytes(tb));
    ggml_tensor* mm = ggml_mul_mat(ctx, tw, tx);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, mm);
    if (split) ggml_build_forward_expand(gf, ggml_scale(ctx, tb, 1.0f));
    ggml_tensor* sum = ggml_add(ctx, mm, tb);
    sum->data = tx->data;  // the sum's M x N values fit in the room of X's K x N
    ggml_build_forward_expand(gf, sum);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, GetParam()), GGML_STATUS_SUCCESS) << ggml_get_last_error();
    Host out(M, N);
    std::memcpy(out.v.data(), sum->data, ggml_nbytes(sum));
    ggml_free(ctx);
    return out;
  };
  const Host apart = compute(true);
  for (int rep = 0; rep < 10; ++rep) expect_same_bits(compute(false), apart, "sum over X");
}

// Products of few columns that read one input (a decoder step's query, key and value projections)
// are computed as one job, each with its bias: every product and every sum keeps the bits of the same
// nodes computed apart, whatever their types and sizes and wherever the allocator puts them.
TEST_P(Fused, ProductsOfOneInputGiveTheBitsOfSeparateNodes) {
  enum Bias { kNoBias, kPerOutput, kPerColumn, kReshaped };
  struct Member {
    int64_t M;
    enum ggml_type type;
    Bias bias;
  };
  struct GroupCase {
    const char* name;
    int64_t K, N;
    std::vector<Member> members;
    bool computed_input = false;  // the input comes from a node whose last reader is the last product
    bool read_products = true;    // else only the sums are outputs, and each may be put over its product
    bool chained = false;         // the second product's weights are the first product's result
  };
  const auto F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q8 = GGML_TYPE_Q8_0;
  const std::vector<Member> ten(10, Member{40, F16, kPerOutput});
  const GroupCase cases[] = {
      {"query, key and value of a step",
       384,
       1,
       {{384, F16, kPerOutput}, {384, F16, kNoBias}, {384, F16, kPerOutput}}},
      {"the same, sums over their products",
       384,
       1,
       {{384, F16, kPerOutput}, {384, F16, kNoBias}, {384, F16, kPerOutput}},
       false,
       false},
      {"mixed types, ragged rows, a bias per column",
       96,
       3,
       {{37, F32, kNoBias}, {100, Q8, kPerOutput}, {16, F16, kPerColumn}, {1, F32, kPerOutput}}},
      {"reshaped biases, eight columns", 128, 8, {{200, F16, kReshaped}, {70, F32, kReshaped}}},
      // The last sum would fit in the input's room, free once the last product has run, while the other
      // products still read the input.
      {"input freed after the last product",
       1024,
       8,
       {{64, F32, kPerOutput}, {300, F16, kPerOutput}, {200, F16, kPerOutput}},
       true,
       false},
      {"more products than one job takes", 64, 1, ten},
      {"a product that reads the one before",
       64,
       2,
       {{64, F32, kNoBias}, {2, F32, kPerOutput}},
       false,
       true,
       true},
  };
  const int threads = GetParam();
  for (const GroupCase& c : cases) {
    const Host x = random_host(c.K, c.N, 1, 1, 31);
    auto compute = [&](bool split) {
      Harness h(threads);
      ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
      ggml_tensor* tx = h.input(x);
      if (c.computed_input) {
        tx = ggml_scale(h.ctx, tx, 0.5f);
        ggml_build_forward_expand(gf, tx);
      }
      std::vector<ggml_tensor*> outs, placed;
      for (size_t j = 0; j < c.members.size(); ++j) {
        const Member& m = c.members[j];
        ggml_tensor* w = c.chained && j == 1 ? outs[0] : h.input(random_host(c.K, m.M, 1, 1, 40 + j), m.type);
        ggml_tensor* mm = ggml_mul_mat(h.ctx, w, tx);
        ggml_tensor* out = mm;
        if (m.bias != kNoBias) {
          ggml_tensor* tb = h.input(m.bias == kPerColumn ? random_host(1, c.N, 1, 1, 60 + j)
                                                         : random_host(m.M, 1, 1, 1, 60 + j));
          if (m.bias == kReshaped) tb = ggml_reshape_2d(h.ctx, tb, m.M, 1);
          out = ggml_add(h.ctx, mm, tb);
        }
        if (c.read_products || out == mm || (c.chained && j == 0)) {
          ggml_set_output(mm);
          outs.push_back(mm);
        }
        if (out != mm) {
          ggml_set_output(out);
          outs.push_back(out);
          placed.push_back(out);
        }
        placed.push_back(mm);
        ggml_build_forward_expand(gf, out);
        // A node after each product and its sum keeps the next product apart from it.
        if (split) expand_between(h, gf, out);
      }
      EXPECT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf)) << ggml_get_last_error();
      // The planner keeps the products, the sums and the input apart, so that they can be one job.
      if (!split) {
        for (size_t a = 0; a < placed.size(); ++a) {
          EXPECT_FALSE(overlap(placed[a], tx)) << c.name << ": result " << a << " placed over the input";
          for (size_t b = a + 1; b < placed.size(); ++b)
            EXPECT_FALSE(overlap(placed[a], placed[b]))
                << c.name << ": results " << a << " and " << b << " share room";
        }
      }
      for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
      EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_SUCCESS) << ggml_get_last_error();
      std::vector<Host> values;
      for (ggml_tensor* t : outs) values.push_back(Harness::read(t));
      return values;
    };
    const std::vector<Host> apart = compute(true);
    for (int rep = 0; rep < (c.computed_input ? 10 : 1); ++rep) {
      const std::vector<Host> together = compute(false);
      ASSERT_EQ(together.size(), apart.size()) << c.name;
      for (size_t t = 0; t < apart.size(); ++t)
        expect_same_bits(together[t], apart[t], std::string(c.name) + ": result " + std::to_string(t));
    }
  }
}

struct NormCase {
  const char* name;
  bool rms;
  bool with_bias;
  bool computed_input;  // the norm's input is freed after it, so the weighted row can take its room
  int64_t n, rows;
};

TEST_P(Fused, NormWeightAndBiasGiveTheBitsOfThreeNodes) {
  const NormCase cases[] = {
      {"layer norm, weight, bias", false, true, false, 384, 300},
      {"rms norm, weight", true, false, false, 384, 300},
      {"layer norm over a freed input", false, true, true, 200, 257},
      {"odd width", false, true, false, 37, 41},
  };
  const int threads = GetParam();
  for (const NormCase& c : cases) {
    const Host x = random_host(c.n, c.rows, 1, 1, 21, -3.0f, 3.0f);
    const Host w = random_host(c.n, 1, 1, 1, 22), b = random_host(c.n, 1, 1, 1, 23);
    auto build = [&](Harness& h, ggml_cgraph* gf, bool split) {
      ggml_tensor* tx = h.input(x);
      if (c.computed_input) tx = ggml_scale(h.ctx, tx, 2.0f);
      ggml_tensor* norm = c.rms ? ggml_rms_norm(h.ctx, tx, 1e-5f) : ggml_norm(h.ctx, tx, 1e-5f);
      ggml_build_forward_expand(gf, norm);
      ggml_tensor* tw = h.input(w);
      if (split) expand_between(h, gf, tw);
      ggml_tensor* out = ggml_mul(h.ctx, norm, tw);
      if (c.with_bias) {
        ggml_build_forward_expand(gf, out);
        ggml_tensor* tb = h.input(b);
        if (split) expand_between(h, gf, tb);
        out = ggml_add(h.ctx, out, tb);
      }
      return Built{out, norm, tx};
    };
    const auto fused = compute_chain(threads, false, build);
    const auto split = compute_chain(threads, true, build);
    expect_same_bits(fused.out, split.out, std::string(c.name) + ": result");
    expect_same_bits(fused.inner, split.inner, std::string(c.name) + ": norm");
    Host want(c.n, c.rows);
    for (int64_t r = 0; r < c.rows; ++r) {
      const double s = c.computed_input ? 2.0 : 1.0;
      double mean = 0.0, sq = 0.0;
      for (int64_t i = 0; i < c.n; ++i) mean += s * x.at(i, r);
      mean /= (double)c.n;
      for (int64_t i = 0; i < c.n; ++i) {
        const double d = s * x.at(i, r) - (c.rms ? 0.0 : mean);
        sq += d * d;
      }
      const double inv = 1.0 / std::sqrt(sq / (double)c.n + 1e-5);
      for (int64_t i = 0; i < c.n; ++i) {
        const double y = (s * x.at(i, r) - (c.rms ? 0.0 : mean)) * inv * w.at(i);
        want.at(i, r) = (float)(y + (c.with_bias ? b.at(i) : 0.0f));
      }
    }
    expect_near(fused.out, want, 1e-4f, c.name);
  }
}

// An evaluation callback looks at each node's result before the next node runs, also when the next
// node is an addition in place on it.
TEST_P(Fused, AnEvaluationCallbackSeesTheProductBeforeAnInPlaceBiasOverwritesIt) {
  const int64_t K = 64, M = 48, N = 100;
  const Host w = random_host(K, M, 1, 1, 31), x = random_host(K, N, 1, 1, 32),
             bias = random_host(M, 1, 1, 1, 33);
  struct Seen {
    const ggml_tensor* product = nullptr;
    Host values;
  } seen;
  Harness h(GetParam());
  ggml_tensor* mm = ggml_mul_mat(h.ctx, h.input(w), h.input(x));
  seen.product = mm;
  ggml_backend_sched_set_eval_callback(
      h.sched,
      [](ggml_tensor* t, bool ask, void* data) {
        Seen* s = static_cast<Seen*>(data);
        if (t != s->product) return false;
        if (!ask) s->values = Harness::read(t);
        return true;
      },
      &seen);
  h.run(ggml_add_inplace(h.ctx, mm, h.input(bias)));
  Host want(M, N);
  want.each([&](int64_t m, int64_t n, int64_t, int64_t) {
    double sum = 0.0;
    for (int64_t k = 0; k < K; ++k) sum += (double)w.at(k, m) * x.at(k, n);
    want.at(m, n) = (float)sum;
  });
  expect_near(seen.values, want, 1e-4f, "the product as the callback saw it");
}

INSTANTIATE_TEST_SUITE_P(Threads, Fused, ::testing::Values(1, 4));

}  // namespace
