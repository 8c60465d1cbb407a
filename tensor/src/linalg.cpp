// Matrix products and fused attention. Both run on oneDNN's single-precision GEMM or, where the CPU
// has them, the engine's own panel and tile kernels: F32 operands are passed in place (any row
// stride, or transposed), or packed into panels once a call. Other weight types are read in their
// own type by the few-column kernels (a decoder step; the block types against activations quantized
// to 8 bits where the CPU has the integer kernels), and for more columns the block types but Q6_K
// against activations quantized the same way, in integers, where the CPU multiplies bytes into 32-bit
// sums; the other types are converted to F32 a chunk of rows at a time into a bounded scratch buffer that
// lives for one product, never kept. Attention computes, per head and block of queries, the scores, a masked
// soft-max and the weighted values: with the engine's own tile kernels where the CPU has them, else with two
// GEMMs.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "internal.h"
#include "oneapi/dnnl/dnnl.h"
#include "vec.h"

using namespace tensor_internal;

namespace {

// GEMM calls run single-threaded inside the engine's own threads; the caller's OpenMP setting is put
// back afterwards.
struct SingleThreadedGemm {
  int previous = omp_get_max_threads();
  SingleThreadedGemm() {
    if (previous != 1) omp_set_num_threads(1);
  }
  ~SingleThreadedGemm() {
    if (previous != 1) omp_set_num_threads(previous);
  }
};

std::vector<float>& tls_buffer(int which) {
  thread_local std::vector<float> bufs[4];
  return bufs[which];
}

float* tls_floats(int which, size_t n) {
  std::vector<float>& v = tls_buffer(which);
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Room for the F32 copies a product makes of operands in other types (weight rows, right-hand rows,
// packed panels), mapped straight from the system and, past a few megabytes, given back when the
// graph that used it is done: kept by the thread whatever their size, they held a large model's
// copies for the rest of the run, and freed to the heap they stayed resident all the same. A room of
// at most kKeptFloats (a decoder step's attention rooms, a few kilobytes for its threads) is kept by
// the thread instead, even beside a mapped room, so that a step never holds an encoder's room alive:
// mapping it for every step and unmapping it after, with the workers running, cost a system call
// each way, its first touches and the other cores' address translations flushed at every step.
class MappedFloats {
 public:
  static constexpr size_t kKeptFloats = (size_t{128} << 10) / sizeof(float);

  MappedFloats() = default;
  MappedFloats(const MappedFloats&) = delete;
  MappedFloats& operator=(const MappedFloats&) = delete;
  ~MappedFloats() { release(); }

  float* get(size_t n) {
    if (n <= kKeptFloats) {
      if (kept_.size() < n) kept_.resize(n);
      return kept_.data();
    }
    used_ = true;
    if (n > capacity_) {
      release();
      size_t bytes = 0;
      void* p = map_room(n * sizeof(float), &bytes);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<float*>(p);
      capacity_ = bytes / sizeof(float);
      count_room_bytes(bytes, true);
    }
    return data_;
  }

  size_t mapped_bytes() const { return capacity_ * sizeof(float); }
  // Whether the room served a product since the last call, which clears it.
  bool take_used() { return std::exchange(used_, false); }

  void release() {
    if (data_ != nullptr) count_room_bytes(capacity_ * sizeof(float), false);
    give_room(data_, capacity_ * sizeof(float));
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  float* data_ = nullptr;
  size_t capacity_ = 0;
  bool used_ = false;
  std::vector<float> kept_;  // the small rooms, never mapped
};

// The attention's rooms too: its packed keys, its keys and values in F32 where they come in another
// type or layout, and the rooms of the threads that work on it (held by the calling thread, see
// WorkerSlots). Kept by each thread for the rest of the run, they held megabytes after the last
// window; a worker's own could never be given back, the workers being shared by every caller.
enum ProductScratch {
  kRhsScratch,
  kWeightScratch,
  kPanelScratch,
  kAttnKeys,
  kAttnKeyRows,
  kAttnValueRows,
  kWorkerSlots,
  kTileSlots,
  kQuantRows,
  kConvKernel,
  kConvInput,
  kProductScratches
};

// The most a thread keeps of its rooms from one graph to the next (release_product_scratch): those
// of a small model's largest product, never a large model's copies.
constexpr size_t kKeptScratchBytes = size_t{8} << 20;

MappedFloats& product_scratch(int which) {
  thread_local MappedFloats bufs[kProductScratches];
  return bufs[which];
}

float* product_floats(int which, size_t n) {
  return product_scratch(which).get(n);
}

}  // namespace

namespace tensor_internal {

float* op_room(OpRoom which, size_t n) {
  return product_floats(which == kConvKernelRoom ? kConvKernel : kConvInput, n);
}

void release_product_scratch() {
  // The rooms this graph did not use go back, then the largest until what stays is at most
  // kKeptScratchBytes. Mapping a room anew for every graph cost each graph the first touch of every
  // page and the unmapping's flush of the other cores' address translations, which small products
  // cannot hide (a graph of one product of 384 x 384 x 1536 at 8 threads took 0.61-0.65 ms with its
  // room mapped anew, 0.34-0.36 kept); a graph run again uses its rooms again. A room an earlier
  // graph left (an encoder's, while the decoder's steps run) held megabytes through the rest of the
  // run, more than the kernels' own work of a small model's steps, and held the budget from the
  // rooms in use.
  for (int i = 0; i < kProductScratches; ++i) {
    if (!product_scratch(i).take_used()) product_scratch(i).release();
  }
  for (;;) {
    size_t total = 0, largest = 0;
    int at = -1;
    for (int i = 0; i < kProductScratches; ++i) {
      const size_t b = product_scratch(i).mapped_bytes();
      total += b;
      if (b > largest) {
        largest = b;
        at = i;
      }
    }
    if (at < 0 || total <= kKeptScratchBytes) return;
    product_scratch(at).release();
  }
}

void pack_rows(float* out, int64_t K, int64_t lanes, const float* const* rows) {
  if (lanes == 16 && vec().pack_rows16) {
    vec().pack_rows16(rows, K, out);
    return;
  }
  // In blocks of 16 x 16 values, which stay in L1 however long the rows.
  for (int64_t k0 = 0; k0 < K; k0 += 16) {
    const int64_t k1 = std::min(K, k0 + 16);
    for (int64_t l = 0; l < lanes; ++l) {
      const float* x = rows[l];
      for (int64_t k = k0; k < k1; ++k) out[k * lanes + l] = x ? x[k] : 0.0f;
    }
  }
}

// Multiply-adds of a product that pay for one more thread. Handing a part to a worker and joining it
// costs about 2.5 us at 8 threads and 3.4 us at 15, some 0.3 us more for each thread added from 4 on
// (bench_tensor_fork_join): a thread added to n pays while each thread's share, at the kernels' rate
// of about 120 G multiply-adds a second, is above 0.3 us x n of work, some 300 K at 8 threads. Half
// a million leaves room for a busy machine.
constexpr int64_t kProductWorkPerThread = (int64_t)1 << 19;

static int product_threads_at(int64_t rows, int64_t cols, int64_t K, int nt, int64_t work_per_thread) {
  if (nt <= 1) return 1;
  return (int)std::clamp<int64_t>(rows * cols * K / work_per_thread, 1, nt);
}

int product_threads(int64_t rows, int64_t cols, int64_t K, int nt) {
  return product_threads_at(rows, cols, K, nt, kProductWorkPerThread);
}

// How a product is cut among threads, as a cost in one thread's multiply-adds: its largest tile's
// own (rows rounded up to the kernel's row blocks, columns to whole panels, a last lone panel after
// blocks of four counted twice, as the kernel runs it at about half its rate), the weight values the
// tile brings into its core (kPulledWeight each: taken from other cores' or the shared cache while
// its kernel waits; the left-hand rows, streamed ahead of the kernel, cost little), and the handing
// out and joining of its parts. The cheapest split of at most nt tiles wins, fewer threads on a tie,
// so a product given more threads never picks a split it rates slower than one it had. Measured: an
// encoder's first feed-forward product (1500 x 1536 outputs over 384) at 8 threads took 1.8 ms in
// bands of 188 x 1536, 1.55 ms in tiles of 750 x 384; 1500 x 384 outputs over 384 at 8 threads
// 0.246 ms in bands of 188 rows, 0.24 in tiles of 750 x 96 and 0.226 in strips of 48 columns (oneDNN
// 0.23), and at 5 threads 0.36-0.37 ms in bands, 0.38 in strips of 80 columns.
constexpr int64_t kPulledWeight = 24;
constexpr int64_t kPulledRow = 1;
// About 0.3 us a thread (bench_tensor_fork_join) at the kernels' 120 G multiply-adds a second.
constexpr int64_t kJoinPerThread = 36000;
const SplitCosts kPanelCosts{kProductWorkPerThread, kPulledWeight, kPulledRow, kJoinPerThread, 0, 0};
// Measured at 1500 x 384 outputs over 384 in Q8_0, 8 threads: bands of 188 rows 0.113 ms, tiles of
// 750 x 96 0.145 ms, strips of 48 columns 0.137 ms (at 6 threads bands 0.141, strips 0.211, where
// the F32 costs picked strips and took longer than at 5 threads). Rows that all fit in a core's L2
// are read there by every strip: 384 x 1536 over 384 at 4, 6 and 8 threads took 0.16-0.18, 0.13
// and 0.107 ms in strips against 0.22, 0.15 and 0.12 in tiles of 2 x 2, 2 x 3 and 2 x 4, and 188 x
// 1024 over 1024 at 8 threads 0.091 ms against 0.13. Tiles of more than one band wait for a pass
// that unpacks all weights first, which strips do not: rated with its hand-out and join, 384 x 1536
// over 384 at 15 threads took 0.074 ms in strips against 0.09 in 5 x 3 tiles, and 126 x 1024 over
// 1024 at 12 0.057 against 0.107 in 3 x 4.
const SplitCosts kIntegerCosts{3 * kProductWorkPerThread, kPulledWeight / 4,  kPulledWeight,
                               3 * kJoinPerThread,        (int64_t)256 << 10, 3 * kJoinPerThread};

TileSplit split_for(int64_t rows, int64_t cols, int64_t K, int nt, int64_t col_align, int64_t row_block,
                    const SplitCosts& costs) {
  auto rated = [&](int64_t tr, int64_t tc) {
    TileSplit t{tr, tc, (rows + tr - 1) / tr, ((cols + tc - 1) / tc + col_align - 1) / col_align * col_align,
                0.0};
    const int64_t rq = (t.rstep + row_block - 1) / row_block * row_block;
    int64_t cq = (t.cstep + 15) / 16 * 16;
    if (cq > 64 && cq % 64 == 16) cq += 16;
    // A strip reads every row; where all of them fit in its core's L2 with room to spare, it reads
    // each from there at a weight's cost after its first pass.
    const int64_t row_cost =
        tr == 1 && rows * K <= costs.cached_rows ? costs.pulled_weight : costs.pulled_row;
    t.cost = (double)rq * (double)cq * (double)K + (double)costs.pulled_weight * (double)(cq * K) +
             (double)row_cost * (double)(t.rstep * K) +
             (tr * tc > 1 ? (double)(costs.join_per_thread * tr * tc) : 0.0) +
             (tr > 1 ? (double)(costs.pack_join_per_thread * tr * tc) : 0.0);
    return t;
  };
  TileSplit best = rated(1, 1);
  const int cap = product_threads_at(rows, cols, K, nt, costs.work_per_thread);
  // A band or column strip under 16 wide runs the kernels far below their rate.
  for (int64_t tr = 1; tr <= cap && (tr == 1 || tr <= rows / 16); ++tr) {
    for (int64_t tc = 1; tr * tc <= cap && (tc == 1 || tc <= cols / 16); ++tc) {
      if (tr * tc == 1) continue;
      const TileSplit t = rated(tr, tc);
      // A split whose last tiles would be empty is a smaller one that asks for idle threads.
      if ((rows + t.rstep - 1) / t.rstep < tr || (cols + t.cstep - 1) / t.cstep < tc) continue;
      if (t.cost < best.cost) best = t;
    }
  }
  return best;
}

}  // namespace tensor_internal

namespace {

float* align_floats(float* p) {
  return (float*)(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

// Rooms of `floats` values, one for each call of a parallel job's function that runs at once, cut
// from the calling thread's scratch (sized to this job's shape, given back with the graph's other
// scratch). A call takes a room for as long as it runs: at most `threads` calls run at once, so none
// waits; one that finds every room taken all the same works in a buffer of its own.
class WorkerSlots {
 public:
  // room: the calling thread's scratch they are cut from (two sets alive at once need two).
  WorkerSlots(int threads, size_t floats, int room = kWorkerSlots)
      : floats_((floats + 15) / 16 * 16),
        count_(std::max(1, threads)),
        taken_(new std::atomic<bool>[count_]) {
    base_ = align_floats(product_floats(room, floats_ * (size_t)count_ + 16));
    for (int i = 0; i < count_; ++i) taken_[i].store(false, std::memory_order_relaxed);
  }

  // A room of the job's, given back when it goes out of scope.
  class Room {
   public:
    explicit Room(WorkerSlots& s) : slots_(s), at_(s.take()) {
      if (at_ < 0) own_.resize(s.floats_ + 16);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() {
      if (at_ >= 0) slots_.give(at_);
    }
    float* data() {
      return at_ >= 0 ? slots_.base_ + (size_t)at_ * slots_.floats_ : align_floats(own_.data());
    }

   private:
    WorkerSlots& slots_;
    int at_;
    std::vector<float> own_;
  };

 private:
  // Flags, not a list under a lock: every chunk of a job takes a room and gives it back, and at 15
  // threads a lock over them was contended enough to put threads to sleep in the kernel (384 x 384 x
  // 1536 over F16 weights took 0.34-0.41 ms at 15 threads with the lock, 0.19-0.24 without, and
  // longer than at 8 threads).
  int take() {
    for (int i = 0; i < count_; ++i)
      if (!taken_[i].load(std::memory_order_relaxed) && !taken_[i].exchange(true, std::memory_order_acquire))
        return i;
    return -1;
  }
  void give(int i) { taken_[i].store(false, std::memory_order_release); }

  size_t floats_;
  float* base_;
  int count_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
};

bool sgemm(char ta, char tb, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
           const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  SingleThreadedGemm single;
  const dnnl_status_t st = dnnl_sgemm(ta, tb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  if (st != dnnl_success) {
    set_error("matrix product %lldx%lldx%lld failed in the GEMM library (status %d)", (long long)M,
              (long long)N, (long long)K, (int)st);
    return false;
  }
  return true;
}

// A 2-D F32 operand as the GEMM sees it: data, leading dimension and whether it is stored transposed
// relative to the [rows x K] layout.
struct Operand {
  const float* data;
  int64_t ld;
  bool transposed;  // memory holds [K x rows]
};

// Returns true and fills op when the matrix (rows, K) of t at byte offset can be used in place.
bool direct_operand(const ggml_tensor* t, size_t offset, Operand* op) {
  if (t->type != GGML_TYPE_F32) return false;
  const char* base = (const char*)t->data + offset;
  if (t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
      (t->nb[1] >= t->ne[0] * sizeof(float) || t->ne[1] == 1)) {
    *op = {(const float*)base, std::max<int64_t>((int64_t)(t->nb[1] / sizeof(float)), t->ne[0]), false};
    return true;
  }
  if (t->nb[1] == sizeof(float) && t->nb[0] % sizeof(float) == 0 && t->nb[0] >= t->ne[1] * sizeof(float)) {
    *op = {(const float*)base, (int64_t)(t->nb[0] / sizeof(float)), true};
    return true;
  }
  return false;
}

// Converts rows [r0, r1) of the matrix of t at byte offset into dst ([rows x K] dense F32).
void convert_rows(const ggml_tensor* t, size_t offset, int64_t r0, int64_t r1, float* dst) {
  const int64_t K = t->ne[0];
  const char* base = (const char*)t->data + offset;
  const bool dense = t->nb[0] == ggml_type_size(t->type) || ggml_blck_size(t->type) > 1;
  for (int64_t r = r0; r < r1; ++r) {
    const char* row = base + r * t->nb[1];
    float* out = dst + (r - r0) * K;
    if (dense) {
      if (!vec().dequant_row || !vec().dequant_row(t->type, row, out, K)) row_to_float(t->type, row, out, K);
    } else {
      for (int64_t k = 0; k < K; ++k) {
        const char* p = row + k * t->nb[0];
        out[k] = t->type == GGML_TYPE_F32   ? *(const float*)p
                 : t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*(const ggml_fp16_t*)p)
                                            : ggml_bf16_to_fp32(*(const ggml_bf16_t*)p);
      }
    }
  }
}

void convert_rows_parallel(const ggml_tensor* t, size_t offset, int64_t r0, int64_t r1, float* dst, int nt) {
  const int64_t rows = r1 - r0;
  const int threads = threads_for(rows * t->ne[0], nt);
  if (threads <= 1) {
    convert_rows(t, offset, r0, r1, dst);
    return;
  }
  parallel_for(threads, rows,
               [&](int64_t s, int64_t e) { convert_rows(t, offset, r0 + s, r0 + e, dst + s * t->ne[0]); });
}

// out = C + bias over rows [r0, r0 + nr) and columns [c0, c0 + nc) of C; out may be C itself.
void add_bias(const BiasEpilogue& ep, const float* C, int64_t ldc, int64_t r0, int64_t nr, int64_t c0,
              int64_t nc) {
  const VecKernels& vk = vec();
  for (int64_t r = r0; r < r0 + nr; ++r) {
    const float* c = C + r * ldc + c0;
    float* o = ep.out + r * ep.ldo + c0;
    if (ep.by_row) {
      vk.add_scalar(c, ep.bias[r], o, nc);
    } else {
      vk.add(c, ep.bias + c0, o, nc);
    }
    if (ep.act) ep.act(o, ep.act_out + r * ep.ld_act + c0, nc);
    if (ep.resid) {
      const float* x = ep.resid + r * ep.ld_resid + c0;
      float* y = ep.res_out + r * ep.ld_res + c0;
      if (ep.resid_first) {
        vk.add(x, o, y, nc);
      } else {
        vk.add(o, x, y, nc);
      }
    }
  }
}

// Rows from which the panel kernel beats the GEMM library, packing included.
constexpr int64_t kPanelRows = 32;
// Rows of X the panel kernel takes at once.
constexpr int64_t kPanelBlockRows = 6;

// Runs fn(r0, nr, c0, nc) over the tiles of a product of rows x cols over K on up to nt threads (the
// split of split_for), each tile's first column a multiple of col_align. The split depends only on
// the shape and the thread count, so results repeat run to run.
template <class Fn>
void for_each_tile(int64_t rows, int64_t cols, int64_t K, int nt, int64_t col_align, int64_t row_block, Fn fn,
                   const SplitCosts& costs = kPanelCosts) {
  const TileSplit s = split_for(rows, cols, K, nt, col_align, row_block, costs);
  auto tile = [&](int64_t t) {
    const int64_t r0 = (t / s.tc) * s.rstep, c0 = (t % s.tc) * s.cstep;
    const int64_t nr = std::min(s.rstep, rows - r0), nc = std::min(s.cstep, cols - c0);
    if (nr > 0 && nc > 0) fn(r0, nr, c0, nc);
  };
  if (s.tr * s.tc == 1) {
    tile(0);
    return;
  }
  parallel_for((int)(s.tr * s.tc), s.tr * s.tc, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) tile(t);
  });
}

// The tiles of a product the GEMM library computes: kLibraryTileRows x kLibraryTileCols results over
// the whole of K, the last ones short, one single-threaded call each. Its kernels sum in an order that
// follows the shape of the call (how it blocks k, which kernel it picks), so the tiles follow the
// product's shape alone and never the thread count, which only decides who computes a tile: cut by
// the threads, the AVX and AVX2 kernels gave other bits at 5, 11 or 15 threads than at one. Of the
// sizes tried with its AVX kernels (96 to 384 rows by 192 to 512 columns, at 1500 x 384 x 384,
// 384 x 384 x 1536 and 1500 x 384 x 1536), 192 x 384 was the fastest at 4 and 8 threads and as fast
// as any at one; against the thread-cut tiles it is within a few per cent, and faster for F32 where
// those were one call of the whole product (one thread) or an uneven cut (1500 x 384 x 1536 at 4
// threads, 4.4 against 6.2 ms). CPUs without AVX2 take this route for every many-row product: a
// panel kernel of their own in SSE2's separate multiplies and adds took twice the library's AVX
// time (8.3 against 4.2 ms at 1500 x 384 x 384 on one thread).
constexpr int64_t kLibraryTileRows = 192;
constexpr int64_t kLibraryTileCols = 384;

template <class Fn>
void for_each_library_tile(int64_t rows, int64_t cols, int64_t K, int nt, Fn fn) {
  const int64_t tr = (rows + kLibraryTileRows - 1) / kLibraryTileRows;
  const int64_t tc = (cols + kLibraryTileCols - 1) / kLibraryTileCols;
  auto tile = [&](int64_t t) {
    const int64_t r0 = (t / tc) * kLibraryTileRows, c0 = (t % tc) * kLibraryTileCols;
    fn(r0, std::min(kLibraryTileRows, rows - r0), c0, std::min(kLibraryTileCols, cols - c0));
  };
  const int threads = (int)std::min<int64_t>(product_threads(rows, cols, K, nt), tr * tc);
  parallel_for(threads, tr * tc, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) tile(t);
  });
}

// The tiles of the GEMM library's calls. Where the kernel set has the panel kernel, the library takes
// only products of fewer than kPanelRows rows, whose results it sums alike however their columns are
// cut (the many-thread tests hold a 24-row product to that in every set), and the cut by the threads
// stays: fixed tiles of 384 columns made such F32 products a fifth slower at one thread (16 x 384 x
// 1536, 24 x 1024 x 4096), one library call costing a fixed time, and wider ones slower at eight.
template <class Fn>
void for_each_library_call(int64_t rows, int64_t cols, int64_t K, int nt, int64_t col_align, Fn fn) {
  if (vec().gemm_panels != nullptr)
    for_each_tile(rows, cols, K, nt, col_align, 1, fn);
  else
    for_each_library_tile(rows, cols, K, nt, fn);
}

}  // namespace

namespace tensor_internal {

bool gemm_uses_panels(int64_t rows) {
  return vec().gemm_panels != nullptr && rows >= kPanelRows;
}

// The most F32 values a grid of tiles packs into rooms of their own (4 MiB), each tile its columns'
// panels: within the scratch a thread keeps from one graph to the next and the shared cache. More, as
// bands of 1536 values deep, faulted in their rooms at every run and took twice the time.
constexpr int64_t kOwnPanelFloats = (int64_t)1 << 20;

void gemm_packed(bool tx, const float* X, int64_t ldx, const float* w, int64_t rows, int64_t cols, int64_t K,
                 float* C, int64_t ldc, int nt, const BiasEpilogue* ep, const PanelPacker* pack) {
  const VecKernels& vk = vec();
  // Rows [r0, r0 + nr) times columns [c0, c0 + ncol), whose panels are at panels from column pc0.
  auto tile = [&](const float* panels, int64_t pc0, int64_t r0, int64_t nr, int64_t c0, int64_t ncol) {
    // With an epilogue and a single pass over k, rows a few at a time, so that the epilogue finds
    // them in L2 (a tile of 750 x 384 results is past it); more passes read the weights once a call.
    const int64_t chunk = ep && K <= kPanelDepth ? 48 : nr;
    for (int64_t r = r0; r < r0 + nr; r += chunk) {
      const int64_t n = std::min(chunk, r0 + nr - r);
      vk.gemm_panels(tx ? X + r : X + r * ldx, ldx, tx, n, panels, K, pc0, ncol, C + r * ldc + c0, ldc);
      if (ep) add_bias(*ep, C, ldc, r, n, c0, ncol);
    }
  };
  if (!pack) {
    // Tiles start on a whole panel; where a tile's columns end does not change a result.
    for_each_tile(rows, cols, K, nt, 16, kPanelBlockRows,
                  [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) { tile(w, c0, r0, nr, c0, ncol); });
    return;
  }
  const TileSplit s = split_for(rows, cols, K, nt, 16, kPanelBlockRows);
  if (s.tr == 1) {
    // Strips of columns: each thread packs its own strip's panels and multiplies them while they are
    // in its core's L2. Packed by every thread first and then read by another, each strip's panels
    // crossed between cores, and the pass cost a hand-out and join of its own.
    parallel_for((int)s.tc, s.tc, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t c0 = t * s.cstep, nc = std::min(s.cstep, cols - c0);
        if (nc <= 0) continue;
        float* at = const_cast<float*>(w) + c0 * K;
        (*pack)(c0 / 16, (c0 + nc + 15) / 16, at);
        tile(at, 0, 0, rows, c0, nc);
      }
    });
    return;
  }
  const int64_t tile_floats = (s.cstep + 15) / 16 * 16 * K;
  if (s.tr * s.tc * tile_floats > kOwnPanelFloats) {
    parallel_for(threads_for(cols * K, nt), (cols + 15) / 16,
                 [&](int64_t p0, int64_t p1) { (*pack)(p0, p1, const_cast<float*>(w) + p0 * 16 * K); });
    for_each_tile(rows, cols, K, nt, 16, kPanelBlockRows,
                  [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) { tile(w, c0, r0, nr, c0, ncol); });
    return;
  }
  // Tiles of a grid: each packs its own columns' panels into a room of its own, the panels of a
  // column strip packed once for each of its tiles.
  WorkerSlots slots((int)(s.tr * s.tc), (size_t)(tile_floats + 16), kTileSlots);
  for_each_tile(rows, cols, K, nt, 16, kPanelBlockRows,
                [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) {
                  WorkerSlots::Room room(slots);
                  float* own = align_floats(room.data());
                  (*pack)(c0 / 16, (c0 + ncol + 15) / 16, own);
                  tile(own, 0, r0, nr, c0, ncol);
                });
}

// C (rows x cols, ldc) = op(X) (rows x K) * op(W)^T, where W holds cols rows of K values; tx / tw say
// whether X / W are stored transposed. Tiles of C go to the threads, each a single-threaded GEMM
// or, from kPanelRows rows where the CPU has it, the panel kernel.
bool gemm_tiled(bool tx, const float* X, int64_t ldx, bool tw, const float* W, int64_t ldw, int64_t rows,
                int64_t cols, int64_t K, float* C, int64_t ldc, int nt, const BiasEpilogue* ep) {
  if (gemm_uses_panels(rows)) {
    // W packed into the panel kernel's form once a call (the GEMM library packs it again for every
    // tile), then shared by the tiles.
    const int64_t panels = (cols + 15) / 16;
    // On a cache line: the kernel's vector loads would straddle two otherwise (1.5x the time).
    float* w = align_floats(product_floats(kPanelScratch, (size_t)(panels * 16 * K + 16)));
    auto pack = [&](int64_t p0, int64_t p1, float* to) {
      for (int64_t p = p0; p < p1; ++p) {
        float* out = to + (p - p0) * K * 16;
        if (tw) {
          for (int64_t k = 0; k < K; ++k)
            for (int64_t l = 0; l < 16; ++l)
              out[k * 16 + l] = p * 16 + l < cols ? W[k * ldw + p * 16 + l] : 0.0f;
        } else {
          pack_panel(out, K, 16, p * 16, cols, [&](int64_t j) { return W + j * ldw; });
        }
      }
    };
    const PanelPacker packer(pack);
    gemm_packed(tx, X, ldx, w, rows, cols, K, C, ldc, nt, ep, &packer);
    return true;
  }
  const char ta = tx ? 'T' : 'N', tb = tw ? 'N' : 'T';
  // Tiles of single-threaded calls on the engine's own workers. oneDNN's threads would be faster for
  // one product alone, but they spin between products on the cores the engine's workers need for the
  // element-wise nodes in between, which costs more than it gains (about 1.7x on a whole encoder).
  std::atomic<bool> ok{true};
  for_each_library_call(rows, cols, K, nt, 1, [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) {
    const float* x = tx ? X + r0 : X + r0 * ldx;
    const float* w = tw ? W + c0 : W + c0 * ldw;
    if (!sgemm(ta, tb, nr, ncol, K, 1.0f, x, ldx, w, ldw, 0.0f, C + r0 * ldc + c0, ldc)) {
      ok.store(false);
    } else if (ep) {
      add_bias(*ep, C, ldc, r0, nr, c0, ncol);
    }
  });
  return ok.load();
}

}  // namespace tensor_internal

namespace {

// One product of few columns: a's M weight rows (K values each, from byte offset a_off; a_direct when
// they are F32 in place) times N dense right-hand rows, into C (ldc), with its epilogue when set.
struct FewColumns {
  const ggml_tensor* a;
  size_t a_off;
  bool a_direct;
  Operand b;
  int64_t n;  // columns
  float* c;   // the result
  int64_t ldc;
  const BiasEpilogue* ep;
};

// Products of few columns computed as one job: their weight rows, in chunks of 16 per product, are
// shared among the threads. A chunk starts at the same row of its product however many products
// share the job, and the split only decides which thread computes a row, never its value.
// Activations of few-column products quantized for the integer kernels, one set per block size
// (32, 256), in buffers of the calling thread that the job's threads read while it waits for them.
struct QuantColumns {
  std::vector<int8_t> q;
  std::vector<float> d, dsum;
  std::vector<int16_t> sums;
  const float* from = nullptr;  // the activations these hold (valid for one job only)
  int64_t ld = 0, n = 0, k = 0;
};

QuantColumns& quant_columns(int64_t block) {
  thread_local QuantColumns bufs[2];
  return bufs[block == 32 ? 0 : 1];
}

// The quantized activations of f for weight blocks of `block` values, made once per job and block
// size (the products of one job share their right-hand side).
QuantActs quantized_columns(const FewColumns& f, int64_t block, bool fresh) {
  const int64_t K = f.a->ne[0];
  QuantColumns& qc = quant_columns(block);
  if (fresh || qc.from != f.b.data || qc.ld != f.b.ld || qc.n != f.n || qc.k != K) {
    qc.q.resize((size_t)(f.n * K));
    qc.d.resize((size_t)(f.n * (K / block)));
    qc.sums.resize((size_t)(f.n * (K / 16)));
    qc.dsum.resize(block == 32 ? (size_t)(f.n * (K / 32)) : 0);
    for (int64_t c = 0; c < f.n; ++c)
      vec().quantize_acts(f.b.data + c * f.b.ld, K, block, qc.q.data() + c * K, qc.d.data() + c * (K / block),
                          qc.sums.data() + c * (K / 16),
                          block == 32 ? qc.dsum.data() + c * (K / 32) : nullptr);
    qc.from = f.b.data;
    qc.ld = f.b.ld;
    qc.n = f.n;
    qc.k = K;
  }
  return QuantActs{qc.q.data(), qc.d.data(), qc.sums.data(), qc.dsum.data(), K, block};
}

// Whether a product of few columns takes the integer kernels over quantized activations: the
// reduced-precision block types where the CPU has them, never the baseline (F32 activations there).
int64_t integer_block(const FewColumns& f) {
  if (!vec().gemv_quant || !vec().quantize_acts || f.a_direct || f.b.transposed) return 0;
  const int64_t block = quant_act_block(f.a->type);
  return block > 0 && f.a->ne[0] % block == 0 ? block : 0;
}

// The threads a job of few-column products over `bytes` of weight rows (counted once for each column)
// takes of nt. n threads read the weights in about bytes / n times a thread's rate, and handing the job
// out and joining it takes longer with every thread joined (about 0.2 us at 2 threads, 1.8 at 8 on
// this CPU), so the time is least near sqrt(bytes / (rate x hand-out per thread)). A Whisper tiny
// step's 384 x 384 Q8_0 products (157 KB) took least at 3 or 4 threads of 8, 3.8 us against 4.4 at
// 8; at 16 K weights a thread, as before, they took all 8, and the 384 x 1536 products all 15.
int few_column_threads(double bytes, int64_t chunks, int nt) {
  constexpr double kBytesOverThreadsSquared = 10240.0;
  const int64_t wanted = std::max<int64_t>(1, (int64_t)std::sqrt(bytes / kBytesOverThreadsSquared));
  return (int)std::min<int64_t>({(int64_t)nt, wanted, std::max<int64_t>(1, chunks)});
}

void few_column_products(const FewColumns* p, int count, int nt) {
  constexpr int64_t rows_per = 16;
  const VecKernels& vk = vec();
  QuantActs qa[kMaxGroupedProducts];
  bool made[2] = {false, false};
  for (int j = 0; j < count; ++j) {
    const int64_t block = integer_block(p[j]);
    qa[j] = QuantActs{};
    if (block == 0) continue;
    qa[j] = quantized_columns(p[j], block, !made[block == 32 ? 0 : 1]);
    made[block == 32 ? 0 : 1] = true;
  }
  int64_t first[kMaxGroupedProducts + 1] = {0};  // each product's first chunk
  double bytes = 0.0;                            // of weights, once for each column they are used for
  for (int j = 0; j < count; ++j) {
    const int64_t M = p[j].a->ne[1];
    first[j + 1] = first[j] + (M + rows_per - 1) / rows_per;
    bytes += (double)M * (double)ggml_row_size(p[j].a->type, p[j].a->ne[0]) * (double)p[j].n;
  }
  const int threads = few_column_threads(bytes, first[count], nt);
  // Rows [r0, r1) of product j; the epilogue runs on those outputs as they are written, by the thread
  // that wrote them.
  auto rows = [&](const FewColumns& f, int64_t r0, int64_t r1) {
    const ggml_tensor* a = f.a;
    const int64_t K = a->ne[0];
    const char* wbase = (const char*)a->data + f.a_off;
    const QuantActs& q = qa[&f - p];
    if (q.q && vk.gemv_quant(a->type, wbase + r0 * a->nb[1], a->nb[1], r1 - r0, q, f.n, f.c + r0, f.ldc)) {
      if (f.ep) add_bias(*f.ep, f.c, f.ldc, 0, f.n, r0, r1 - r0);
      return;
    }
    decltype(vk.gemv_q8_0) gemv = nullptr;
    if (f.a_direct) gemv = vk.gemv_f32;
    if (a->type == GGML_TYPE_F16 && a->nb[0] == sizeof(uint16_t)) gemv = vk.gemv_f16;
    if (a->type == GGML_TYPE_BF16 && a->nb[0] == sizeof(uint16_t)) gemv = vk.gemv_bf16;
    if (a->type == GGML_TYPE_Q8_0) gemv = vk.gemv_q8_0;
    if (gemv) {
      gemv(wbase + r0 * a->nb[1], a->nb[1], r1 - r0, K, f.b.data, f.b.ld, f.n, f.c + r0, f.ldc);
    } else if (vk.gemv_blocks && ggml_blck_size(a->type) > 1 &&
               vk.gemv_blocks(a->type, wbase + r0 * a->nb[1], a->nb[1], r1 - r0, K, f.b.data, f.b.ld, f.n,
                              f.c + r0, f.ldc)) {
    } else {
      float* w = tls_floats(0, (size_t)K);
      for (int64_t r = r0; r < r1; ++r) {
        convert_rows(a, f.a_off, r, r + 1, w);
        for (int64_t n = 0; n < f.n; ++n) f.c[n * f.ldc + r] = vk.dot_f32(w, f.b.data + n * f.b.ld, K);
      }
    }
    if (f.ep) add_bias(*f.ep, f.c, f.ldc, 0, f.n, r0, r1 - r0);
  };
  parallel_for(threads, first[count], [&](int64_t c_begin, int64_t c_end) {
    int j = 0;
    while (first[j + 1] <= c_begin) ++j;
    for (int64_t c = c_begin; c < c_end; ++j) {
      const int64_t stop = std::min(c_end, first[j + 1]);
      const int64_t M = p[j].a->ne[1];
      rows(p[j], (c - first[j]) * rows_per, std::min(M, (stop - first[j]) * rows_per));
      c = stop;
    }
  });
}

// The F32 values of a chunk of converted weight rows a product on the panel kernel holds at most
// (16 MiB): a large model's widest matrices take a few chunks, and each chunk's product still runs at
// the kernel's rate.
constexpr int64_t kScratchFloats = (int64_t)4 << 20;

// The epilogue of the columns from c0 on, for a product of those columns alone.
BiasEpilogue shift_columns(const BiasEpilogue& ep, int64_t c0) {
  BiasEpilogue s = ep;
  if (!s.by_row) s.bias += c0;
  s.out += c0;
  if (s.act_out) s.act_out += c0;
  if (s.resid) s.resid += c0;
  if (s.res_out) s.res_out += c0;
  return s;
}

// The F32 values of converted right-hand rows (activations in another type, such as a
// convolution's F16 columns) a product holds at most (2 MiB): more rows are taken a chunk at a time,
// each chunk a product of its own, which changes no result (each sums its whole row).
constexpr int64_t kRhsFloats = (int64_t)1 << 19;

// The epilogue of the rows from r0 on, for a product of those rows alone.
BiasEpilogue shift_rows(const BiasEpilogue& ep, int64_t r0) {
  BiasEpilogue s = ep;
  if (s.by_row) s.bias += r0;
  s.out += r0 * s.ldo;
  if (s.act_out) s.act_out += r0 * s.ld_act;
  if (s.resid) s.resid += r0 * s.ld_resid;
  if (s.res_out) s.res_out += r0 * s.ld_res;
  return s;
}

// Weight rows a thread converts at once for a product it runs on the GEMM library, at most 1 MiB of
// F32 (fewer rows for very long ones, never below 16). The piece is multiplied straight after it is
// written, while it is in the core's L2. A pass over the whole matrix first, as large products made,
// wrote it out to memory and read it back, and its fresh pages cost more than the conversion: a
// quarter of a 384 x 384 x 1536 product at one thread. Pieces of 64 rows run at the rate of the
// whole product; of 16, about 10% below it where K is 1024.
constexpr int64_t kPieceRows = 64;
constexpr int64_t kPieceFloats = (int64_t)1 << 18;

// C (rows x cols, ldc) = op(X) (rows x K) * W^T, W the cols weight rows of a at byte offset a_off in
// a type other than F32: each tile of C converts its weight rows a piece at a time into its thread's
// room and multiplies the piece at once. The pieces are written as columns (value k of row r at
// k * width + r) where the CPU has the kernel: the GEMM library reads that layout faster than rows
// (1500 x 1024 x 1024 at one thread: 0.96 of the product over the whole matrix, against 0.89).
bool gemm_converted(bool tx, const float* X, int64_t ldx, const ggml_tensor* a, size_t a_off, int64_t rows,
                    int64_t cols, int64_t K, float* C, int64_t ldc, int nt, const BiasEpilogue* ep) {
  const int64_t piece =
      std::max<int64_t>(16, std::min(kPieceRows, kPieceFloats / std::max<int64_t>(K, 1) / 16 * 16));
  const char* wbase = (const char*)a->data + a_off;
  const bool dense = a->nb[0] == ggml_type_size(a->type) || ggml_blck_size(a->type) > 1;
  const bool as_columns = vec().dequant_cols != nullptr && dense;
  WorkerSlots slots(product_threads(rows, cols, K, nt), (size_t)(piece * K));
  std::atomic<bool> ok{true};
  for_each_library_call(rows, cols, K, nt, 16, [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) {
    WorkerSlots::Room room(slots);
    float* w = room.data();
    const float* x = tx ? X + r0 : X + r0 * ldx;
    for (int64_t m = c0; m < c0 + ncol; m += piece) {
      const int64_t mc = std::min(piece, c0 + ncol - m);
      const bool columns =
          as_columns && vec().dequant_cols(a->type, wbase + m * a->nb[1], a->nb[1], mc, K, w, mc);
      if (!columns) convert_rows(a, a_off, m, m + mc, w);
      if (!sgemm(tx ? 'T' : 'N', columns ? 'N' : 'T', nr, mc, K, 1.0f, x, ldx, w, columns ? mc : K, 0.0f,
                 C + r0 * ldc + m, ldc)) {
        ok.store(false);
        return;
      }
      if (ep) add_bias(*ep, C, ldc, r0, nr, m, mc);
    }
  });
  return ok.load();
}

// Whether a many-row product over block weights runs in integers: where the CPU has the kernels, for
// the types they take (Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, Q4_K, Q5_K), over rows of whole blocks. At every
// shape of the encoders of the recommended models, from 126 to 1500 rows and 384 to 4352 values, it
// took 0.16-0.6 of the time of oneDNN's F32 product at 1, 4 and 8 threads, with AVX-512 and with AVX2
// forced (where the F32 route was 0.4-1.0 times faster than oneDNN's), and 0.27-0.81 of it in the
// plain AVX2 form of CPUs without AVX-VNNI (the F32 route there 0.5-1.6 of it, oneDNN with AVX2
// alone), so the shape alone decides, never the thread count, and a result does not change with the
// threads.
bool integer_rows(const ggml_tensor* a, const Operand& b, int64_t K) {
  return vec().gemm_quant != nullptr && quant_panel_block(a->type) > 0 && !b.transposed &&
         K % ggml_blck_size(a->type) == 0 && K % 32 == 0;
}

// C (rows x cols, ldc) = X (rows x K, F32 rows ldx apart) * W^T, W the cols weight rows of a at byte
// offset a_off, in integers: each row of X quantized once to bytes in blocks of 32 with a scale each
// (as a decoder step's activations are), the weights unpacked to bytes a chunk of rows at a time into
// the kernel's panels (at most kScratchFloats' bytes: a Q8_0 matrix's own size, twice that of 4-bit
// rows), and every block's sum taken in 32-bit integers before its scales.
void gemm_quant_rows(const float* X, int64_t ldx, const ggml_tensor* a, size_t a_off, int64_t rows,
                     int64_t cols, int64_t K, float* C, int64_t ldc, int nt, const BiasEpilogue* ep) {
  const VecKernels& vk = vec();
  const int64_t blocks = K / 32;
  // The rows' bytes, then per block their scales, starts (-128 times the bytes' sum) and scaled sums.
  const size_t q_floats = (size_t)(rows * K + 3) / 4;
  float* room = product_floats(kQuantRows, q_floats + 3 * (size_t)(rows * blocks) + 16);
  int8_t* xq = (int8_t*)room;
  float* xd = room + q_floats;
  int32_t* xc = (int32_t*)(xd + rows * blocks);
  float* xs = (float*)(xc + rows * blocks);
  parallel_for(threads_for(rows * K * 4, nt), rows, [&](int64_t r0, int64_t r1) {
    thread_local std::vector<int16_t> sums;
    sums.resize((size_t)(K / 16));
    for (int64_t r = r0; r < r1; ++r) {
      vk.quantize_acts(X + r * ldx, K, 32, xq + r * K, xd + r * blocks, sums.data(), xs + r * blocks);
      for (int64_t b = 0; b < blocks; ++b)
        xc[r * blocks + b] = -128 * ((int32_t)sums[(size_t)(2 * b)] + sums[(size_t)(2 * b + 1)]);
    }
  });
  const QuantRows x{xq, xd, xc, xs, K};
  const int64_t block_bytes = quant_panel_block(a->type);
  const bool mins = block_bytes == kQuantPanelBlockMin;
  const size_t panel_bytes = (size_t)(blocks * block_bytes);
  const char* wbase = (const char*)a->data + a_off;
  // Rows [r0, r0 + nr) times the ncol columns of pan from its column pc0, into out's columns from oc,
  // with the epilogue e when set: then rows a few at a time, so that it finds them in L2.
  auto multiply = [&](const uint8_t* pan, int64_t pc0, int64_t r0, int64_t nr, float* out, int64_t oc,
                      int64_t ncol, const BiasEpilogue* e) {
    const int64_t step = e ? 48 : nr;
    for (int64_t r = r0; r < r0 + nr; r += step) {
      const int64_t n = std::min(step, r0 + nr - r);
      const QuantRows xr{x.q + r * K, x.d + r * blocks, x.start + r * blocks, x.dsum + r * blocks, K};
      vk.gemm_quant(xr, n, pan, mins, pc0, ncol, out + r * ldc + oc, ldc);
      if (e) add_bias(*e, out, ldc, r, n, oc, ncol);
    }
  };
  const TileSplit split = split_for(rows, cols, K, nt, 16, 6, kIntegerCosts);
  if (split.tr == 1) {
    // Each thread's columns unpacked by that thread, a kernel's column block at a time, into a room of
    // its own, and multiplied while they are still in its core's cache: unpacked all at once by every
    // thread and then read by others, a block's weights went to memory and came back (a 10 s encoder's
    // products of 126 rows took 2.5 times their time alone, every weight read from memory).
    // The kernel's column block (half a megabyte of panels), so that one call is one block.
    const int64_t per_column = blocks * (block_bytes / 16);
    const int64_t cblock =
        std::clamp<int64_t>(((int64_t)512 << 10) / std::max<int64_t>(per_column, 1) / 32 * 32, 32, 512);
    WorkerSlots slots((int)split.tc, (size_t)((cblock / 16) * panel_bytes / sizeof(float) + 16));
    for_each_tile(
        rows, cols, K, nt, 16, 6,
        [&](int64_t, int64_t, int64_t c0, int64_t ncol) {
          WorkerSlots::Room slot(slots);
          uint8_t* own = (uint8_t*)align_floats(slot.data());
          for (int64_t j0 = c0; j0 < c0 + ncol; j0 += cblock) {
            const int64_t nc = std::min(cblock, c0 + ncol - j0);
            for (int64_t p = 0; p * 16 < nc; ++p)
              vk.pack_quant(a->type, wbase + (j0 + p * 16) * a->nb[1], a->nb[1],
                            std::min<int64_t>(16, nc - p * 16), K, own + (size_t)p * panel_bytes);
            multiply(own, 0, 0, rows, C, j0, nc, ep);
          }
        },
        kIntegerCosts);
    return;
  }
  const int64_t chunk =
      std::min<int64_t>((cols + 15) / 16 * 16,
                        std::max<int64_t>(64, (int64_t)(kScratchFloats * sizeof(float) / panel_bytes) * 16));
  uint8_t* panels = (uint8_t*)align_floats(
      product_floats(kWeightScratch, (size_t)((chunk / 16) * panel_bytes / sizeof(float) + 16)));
  for (int64_t m0 = 0; m0 < cols; m0 += chunk) {
    const int64_t mc = std::min(chunk, cols - m0);
    parallel_for(threads_for(mc * K, nt), (mc + 15) / 16, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p)
        vk.pack_quant(a->type, wbase + (m0 + p * 16) * a->nb[1], a->nb[1], std::min<int64_t>(16, mc - p * 16),
                      K, panels + (size_t)p * panel_bytes);
    });
    BiasEpilogue shifted{};
    if (ep) shifted = shift_columns(*ep, m0);
    float* c = C + m0;
    for_each_tile(
        rows, mc, K, nt, 16, 6,
        [&](int64_t r0, int64_t nr, int64_t c0, int64_t ncol) {
          multiply(panels, c0, r0, nr, c, c0, ncol, ep ? &shifted : nullptr);
        },
        kIntegerCosts);
  }
}

// C (N x M, ldc) = Bm (N x K) * Am^T for one batch; a and b at their byte offsets.
bool matmul_2d(const ggml_tensor* a, size_t a_off, const ggml_tensor* b, size_t b_off, float* C, int64_t ldc,
               int nt, const BiasEpilogue* ep = nullptr) {
  const int64_t K = a->ne[0], M = a->ne[1], N = b->ne[1];
  Operand bop;
  const bool b_direct = direct_operand(b, b_off, &bop);
  const int64_t rhs_chunk = std::max<int64_t>(64, kRhsFloats / std::max<int64_t>(K, 1) / 16 * 16);
  if (!b_direct && N > 8 && N > rhs_chunk) {
    for (int64_t n0 = 0; n0 < N; n0 += rhs_chunk) {
      ggml_tensor part = *b;
      part.ne[1] = std::min(rhs_chunk, N - n0);
      BiasEpilogue shifted{};
      if (ep) shifted = shift_rows(*ep, n0);
      if (!matmul_2d(a, a_off, &part, b_off + (size_t)n0 * b->nb[1], C + n0 * ldc, ldc, nt,
                     ep ? &shifted : nullptr))
        return false;
    }
    return true;
  }
  if (!b_direct) {
    float* b_conv = product_floats(kRhsScratch, (size_t)(N * K));
    convert_rows_parallel(b, b_off, 0, N, b_conv, nt);
    bop = {b_conv, K, false};
  }
  Operand aop;
  const bool a_direct = direct_operand(a, a_off, &aop);
  // Few columns (a decoder step): the weights are read from memory once, F32, F16, Q8_0 and the
  // other block types in their own type by the few-column kernels (the block types over 8-bit
  // activations; the rest, and every type on the baseline, converted a row at a time), never widened
  // in full.
  // Split over the weight rows, this keeps every thread busy where tiles of one-row GEMMs would not.
  if (N <= 8 && !bop.transposed && (!a_direct || !aop.transposed)) {
    const FewColumns p{a, a_off, a_direct, bop, N, C, ldc, ep};
    few_column_products(&p, 1, nt);
    return true;
  }
  if (a_direct) {
    return gemm_tiled(bop.transposed, bop.data, bop.ld, aop.transposed, aop.data, aop.ld, N, M, K, C, ldc, nt,
                      ep);
  }
  if (integer_rows(a, bop, K)) {
    gemm_quant_rows(bop.data, bop.ld, a, a_off, N, M, K, C, ldc, nt, ep);
    return true;
  }
  // Other weight types in F32 in a bounded scratch buffer that lives for this product: a copy kept
  // per matrix would hold a quantized model several times over. Each result still sums its whole
  // row, so the chunks never change a value.
  if (!gemm_uses_panels(N))
    return gemm_converted(bop.transposed, bop.data, bop.ld, a, a_off, N, M, K, C, ldc, nt, ep);
  // For the panel kernel a chunk of weight rows at a time (at most kScratchFloats), packed into its
  // panels and shared by the threads' tiles.
  const int64_t chunk =
      std::min(M, std::max<int64_t>(64, kScratchFloats / std::max<int64_t>(K, 1) / 16 * 16));
  const int64_t padded = (chunk + 15) / 16 * 16;
  float* a_conv = align_floats(product_floats(kWeightScratch, (size_t)(padded * K + 16)));
  const char* wbase = (const char*)a->data + a_off;
  const bool panel_cols =
      vec().dequant_cols != nullptr && (a->nb[0] == ggml_type_size(a->type) || ggml_blck_size(a->type) > 1);
  for (int64_t m0 = 0; m0 < M; m0 += chunk) {
    const int64_t mc = std::min(chunk, M - m0);
    BiasEpilogue shifted{};
    if (ep) shifted = shift_columns(*ep, m0);
    // Enough rooms for the pass over all panels and for strips that each pack their own.
    WorkerSlots slots(std::max(threads_for(K * mc, nt), product_threads(N, mc, K, nt)), (size_t)(16 * K));
    auto pack = [&](int64_t p0, int64_t p1, float* to) {
      WorkerSlots::Room room(slots);
      float* rows = room.data();
      for (int64_t p = p0; p < p1; ++p) {
        float* out = to + (p - p0) * 16 * K;
        // A whole panel straight into its layout where the kernels have it: one pass over the
        // weights' bytes, where a row converted and then packed wrote and read every value twice
        // (a small product at many threads, 384 x 384 x 1536, ran at 0.87-0.94 of the GEMM library).
        if (panel_cols && p * 16 + 16 <= mc &&
            vec().dequant_cols(a->type, wbase + (m0 + p * 16) * a->nb[1], a->nb[1], 16, K, out, 16))
          continue;
        pack_panel(out, K, 16, p * 16, mc, [&](int64_t j) {
          float* row = rows + (j % 16) * K;
          convert_rows(a, a_off, m0 + j, m0 + j + 1, row);
          return (const float*)row;
        });
      }
    };
    const PanelPacker packer(pack);
    gemm_packed(bop.transposed, bop.data, bop.ld, a_conv, N, mc, K, C + m0, ldc, nt, ep ? &shifted : nullptr,
                &packer);
  }
  return true;
}

// Whether t's batches (extents 2 and 3) follow one another row after row, so that they read as one
// matrix of ne1 x ne2 x ne3 dense rows.
bool stacked_rows(const ggml_tensor* t) {
  return t->nb[0] == ggml_type_size(t->type) && ggml_blck_size(t->type) == 1 &&
         t->nb[2] == (size_t)t->ne[1] * t->nb[1] && t->nb[3] == (size_t)t->ne[2] * t->nb[2];
}

// One weight matrix times a right-hand side of several batches laid out one after another (a batch
// of sequences through a linear layer): b as the single matrix of all their rows, so the weights are
// packed and read once rather than once a batch.
bool one_product_of_batches(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* dst,
                            ggml_tensor* flat) {
  if (a->ne[2] != 1 || a->ne[3] != 1 || b->ne[2] * b->ne[3] < 2) return false;
  if (!stacked_rows(b) || dst->nb[2] != (size_t)dst->ne[1] * dst->nb[1] ||
      dst->nb[3] != (size_t)dst->ne[2] * dst->nb[2])
    return false;
  *flat = *b;
  flat->ne[1] = b->ne[1] * b->ne[2] * b->ne[3];
  flat->ne[2] = flat->ne[3] = 1;
  flat->nb[2] = flat->nb[3] = (size_t)flat->ne[1] * b->nb[1];
  return true;
}

}  // namespace

namespace tensor_internal {

bool compute_mul_mat(ggml_tensor* dst, int nt) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t B2 = b->ne[2], B3 = b->ne[3];
  const int64_t r2 = B2 / a->ne[2], r3 = B3 / a->ne[3];
  const int64_t M = a->ne[1], N = b->ne[1], K = a->ne[0];
  if (dst->nb[0] != sizeof(float) || dst->nb[1] != (size_t)M * sizeof(float)) {
    set_error("ggml_mul_mat: the result must have dense rows");
    return false;
  }
  if (M == 0 || N == 0) return true;
  if (K == 0) {
    for (int64_t i3 = 0; i3 < B3; ++i3)
      for (int64_t i2 = 0; i2 < B2; ++i2)
        for (int64_t n = 0; n < N; ++n)
          std::memset((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3] + n * dst->nb[1], 0,
                      (size_t)M * 4);
    return true;
  }
  ggml_tensor flat;
  if (one_product_of_batches(a, b, dst, &flat)) return matmul_2d(a, 0, &flat, 0, (float*)dst->data, M, nt);
  const int64_t batches = B2 * B3;
  // Many small products (attention heads): one product per thread, each single-threaded.
  const int64_t flops = M * N * K;
  if (batches > 1 && nt > 1 && flops < (int64_t)1 << 24) {
    std::atomic<bool> ok{true};
    const int threads = (int)std::min<int64_t>(product_threads(M, N, K * batches, nt), batches);
    parallel_for(threads, batches, [&](int64_t b0, int64_t b1) {
      for (int64_t bi = b0; bi < b1; ++bi) {
        const int64_t i2 = bi % B2, i3 = bi / B2;
        const size_t a_off = (size_t)(i2 / r2) * a->nb[2] + (size_t)(i3 / r3) * a->nb[3];
        const size_t b_off = (size_t)i2 * b->nb[2] + (size_t)i3 * b->nb[3];
        float* C = (float*)((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]);
        if (!matmul_2d(a, a_off, b, b_off, C, M, 1)) ok.store(false);
      }
    });
    return ok.load();
  }
  for (int64_t i3 = 0; i3 < B3; ++i3) {
    for (int64_t i2 = 0; i2 < B2; ++i2) {
      const size_t a_off = (size_t)(i2 / r2) * a->nb[2] + (size_t)(i3 / r3) * a->nb[3];
      const size_t b_off = (size_t)i2 * b->nb[2] + (size_t)i3 * b->nb[3];
      float* C = (float*)((char*)dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]);
      if (!matmul_2d(a, a_off, b, b_off, C, M, nt)) return false;
    }
  }
  return true;
}

namespace {

bool overlaps(const ggml_tensor* x, const ggml_tensor* y) {
  const char* x0 = (const char*)x->data;
  const char* y0 = (const char*)y->data;
  return x0 < y0 + ggml_nbytes(y) && y0 < x0 + ggml_nbytes(x);
}

// F32 with dense values and rows of at least m of them, as the bias epilogue reads and writes them.
bool f32_rows(const ggml_tensor* t, int64_t m) {
  return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
         t->nb[1] >= (size_t)m * sizeof(float);
}

}  // namespace

bool fusable_bias_add(const ggml_tensor* mm, const ggml_tensor* add) {
  if (add->op != GGML_OP_ADD || add->src[0] != mm || mm->op != GGML_OP_MUL_MAT) return false;
  const ggml_tensor* bias = add->src[1];
  const ggml_tensor* b = mm->src[1];
  const int64_t M = mm->ne[0];
  // Products of one batch, or of batches that read as one matrix with a bias per output.
  if (!bias || bias == mm) return false;
  const bool batched = mm->ne[2] != 1 || mm->ne[3] != 1;
  if (batched) {
    ggml_tensor flat;
    if (!one_product_of_batches(mm->src[0], b, mm, &flat) || !stacked_rows(add) || bias->ne[0] != M ||
        bias->ne[1] != 1)
      return false;
  }
  if (!mm->data || !add->data || !bias->data || !b->data || !mm->src[0]->data) return false;
  if (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || bias->ne[2] != 1 || bias->ne[3] != 1)
    return false;
  if (!((bias->ne[0] == M && bias->ne[1] == 1) || (bias->ne[0] == 1 && bias->ne[1] == mm->ne[1])))
    return false;
  if (!ggml_are_same_shape(add, mm) || !f32_rows(add, M)) return false;
  if (mm->nb[0] != sizeof(float) || mm->nb[1] != (size_t)M * sizeof(float)) return false;
  // The sum is written while other tiles still read the product's operands: it must not land on them
  // (the allocator may give it the room of an operand whose last reader is the product).
  if (overlaps(add, b) || overlaps(add, mm->src[0]) || overlaps(add, bias) || overlaps(mm, bias))
    return false;
  // In place on the product itself is fine (each element is read, then written, by one thread), any
  // other overlap is not.
  return add->data == mm->data ? add->nb[1] == mm->nb[1] : !overlaps(add, mm);
}

ActFn activation_of(const ggml_tensor* t) {
  if (t->op != GGML_OP_UNARY) return nullptr;
  const VecKernels& k = vec();
  switch ((enum ggml_unary_op)t->op_params[0]) {
    case GGML_UNARY_OP_GELU_ERF:
      return k.gelu_erf;
    case GGML_UNARY_OP_GELU:
      return k.gelu_tanh;
    case GGML_UNARY_OP_GELU_QUICK:
      return k.gelu_quick;
    case GGML_UNARY_OP_SILU:
      return k.silu;
    default:
      return nullptr;
  }
}

namespace {

bool batched_product(const ggml_tensor* mm) {
  return mm->ne[2] != 1 || mm->ne[3] != 1;
}

// Same place and row stride (an element is read, then written, by one thread), or apart.
bool same_or_apart(const ggml_tensor* x, const ggml_tensor* y) {
  return x->data == y->data ? x->nb[1] == y->nb[1] : !overlaps(x, y);
}

// Whether the epilogue may write `out` (the node after the sum) while other tiles still read the
// product's operands and the bias: never over those, and over the product or the sum only in place.
bool epilogue_out_safe(const ggml_tensor* out, const ggml_tensor* mm, const ggml_tensor* add) {
  return !overlaps(out, mm->src[1]) && !overlaps(out, mm->src[0]) && !overlaps(out, add->src[1]) &&
         same_or_apart(out, add) && same_or_apart(out, mm);
}

}  // namespace

bool fusable_bias_act(const ggml_tensor* mm, const ggml_tensor* add, const ggml_tensor* act) {
  if (!activation_of(act) || act->src[0] != add || !act->data) return false;
  if (batched_product(mm) && !stacked_rows(act)) return false;
  return ggml_are_same_shape(act, add) && f32_rows(act, mm->ne[0]) && epilogue_out_safe(act, mm, add);
}

bool fusable_bias_residual(const ggml_tensor* mm, const ggml_tensor* add, const ggml_tensor* res) {
  if (res->op != GGML_OP_ADD || !res->data || (res->src[0] == add) == (res->src[1] == add)) return false;
  const ggml_tensor* resid = res->src[0] == add ? res->src[1] : res->src[0];
  const int64_t M = mm->ne[0];
  if (batched_product(mm) && (!resid || !stacked_rows(resid) || !stacked_rows(res))) return false;
  if (!resid || !resid->data || !ggml_are_same_shape(resid, add) || !ggml_are_same_shape(res, add) ||
      !f32_rows(resid, M) || !f32_rows(res, M))
    return false;
  // The residual is read tile by tile while other tiles write the product and the sum: neither may
  // land on it. The result may also take the residual's own room.
  return !overlaps(resid, mm) && !overlaps(resid, add) && same_or_apart(res, resid) &&
         epilogue_out_safe(res, mm, add);
}

namespace {

// The epilogue that writes add = product + bias, for a product of M outputs a row.
BiasEpilogue bias_epilogue(const ggml_tensor* add, int64_t M) {
  const ggml_tensor* bias = add->src[1];
  return {(const float*)bias->data, !(bias->ne[0] == M && bias->ne[1] == 1), (float*)add->data,
          (int64_t)(add->nb[1] / sizeof(float))};
}

}  // namespace

bool compute_mul_mat_bias(ggml_tensor* mm, ggml_tensor* add, ggml_tensor* third, int nt) {
  const ggml_tensor* a = mm->src[0];
  const ggml_tensor* b = mm->src[1];
  const int64_t M = a->ne[1];
  if (a->ne[0] == 0)
    return compute_mul_mat(mm, nt) && compute_node(add, nt) && (!third || compute_node(third, nt));
  BiasEpilogue ep = bias_epilogue(add, M);
  if (third && (ep.act = activation_of(third))) {
    ep.act_out = (float*)third->data;
    ep.ld_act = (int64_t)(third->nb[1] / sizeof(float));
  } else if (third) {
    const ggml_tensor* resid = third->src[0] == add ? third->src[1] : third->src[0];
    ep.resid = (const float*)resid->data;
    ep.ld_resid = (int64_t)(resid->nb[1] / sizeof(float));
    ep.resid_first = third->src[0] == resid;
    ep.res_out = (float*)third->data;
    ep.ld_res = (int64_t)(third->nb[1] / sizeof(float));
  }
  ggml_tensor flat;
  if (batched_product(mm) && one_product_of_batches(a, b, mm, &flat)) b = &flat;
  return matmul_2d(a, 0, b, 0, (float*)mm->data, M, nt, &ep);
}

bool few_column_shape(const ggml_tensor* mm) {
  if (mm->op != GGML_OP_MUL_MAT) return false;
  const ggml_tensor* a = mm->src[0];
  const ggml_tensor* b = mm->src[1];
  if (!a || !b || a->ne[2] != 1 || a->ne[3] != 1 || b->ne[2] != 1 || b->ne[3] != 1) return false;
  return a->ne[0] > 0 && a->ne[1] > 0 && b->ne[1] > 0 && b->ne[1] <= 8;
}

bool few_column_product(const ggml_tensor* mm) {
  if (!few_column_shape(mm) || !mm->data) return false;
  const ggml_tensor* a = mm->src[0];
  const ggml_tensor* b = mm->src[1];
  if (!a->data || !b->data) return false;
  const int64_t M = a->ne[1];
  if (mm->nb[0] != sizeof(float) || mm->nb[1] != (size_t)M * sizeof(float)) return false;
  Operand op;
  if (!direct_operand(b, 0, &op) || op.transposed) return false;
  return !direct_operand(a, 0, &op) || !op.transposed;
}

bool joins_product_group(const GroupedProduct* group, int count, const GroupedProduct& next) {
  if (count >= kMaxGroupedProducts || !few_column_product(next.mm) || next.mm->src[1] != group[0].mm->src[1])
    return false;
  // One job writes every product's results while it still reads every product's operands: no result
  // may land on another product's operands or results.
  auto clear_of = [](const GroupedProduct& from, const GroupedProduct& of) {
    for (const ggml_tensor* out : {from.mm, from.add}) {
      if (!out) continue;
      if (overlaps(out, of.mm) || overlaps(out, of.mm->src[0]) || overlaps(out, of.mm->src[1])) return false;
      if (of.add && (overlaps(out, of.add) || overlaps(out, of.add->src[1]))) return false;
    }
    return true;
  };
  for (int j = 0; j < count; ++j)
    if (!clear_of(group[j], next) || !clear_of(next, group[j])) return false;
  return true;
}

bool compute_product_group(const GroupedProduct* group, int count, int nt) {
  FewColumns p[kMaxGroupedProducts];
  BiasEpilogue ep[kMaxGroupedProducts];
  for (int j = 0; j < count; ++j) {
    const ggml_tensor* mm = group[j].mm;
    const ggml_tensor* a = mm->src[0];
    const int64_t M = a->ne[1];
    Operand aop, bop;
    const bool a_direct = direct_operand(a, 0, &aop);
    direct_operand(mm->src[1], 0, &bop);
    const BiasEpilogue* e = nullptr;
    if (group[j].add) {
      ep[j] = bias_epilogue(group[j].add, M);
      e = &ep[j];
    }
    p[j] = {a, 0, a_direct, bop, mm->src[1]->ne[1], (float*)mm->data, M, e};
  }
  few_column_products(p, count, nt);
  return true;
}

}  // namespace tensor_internal

namespace {

// One attention problem's operands and constants.
struct Attn {
  const ggml_tensor *q, *k, *v, *mask;
  ggml_tensor* dst;
  float scale, max_bias, softcap;
  int64_t d, nq, h, b, dv, nkv, hk, rh, rb;  // depth, queries, heads, batch, value depth, keys, key heads
};

// Scores of row s (n keys from j0) after scaling, soft-capping and the mask of query row iq.
void finish_scores(const Attn& a, float* s, int64_t n, int64_t j0, int64_t iq, int64_t h, int64_t b,
                   float slope) {
  const VecKernels& vk = vec();
  float scale = a.scale;
  if (a.softcap != 0.0f) {
    for (int64_t j = 0; j < n; ++j) s[j] = a.softcap * std::tanh(s[j] * a.scale);
    scale = 1.0f;
  }
  if (a.mask) {
    const char* mrow = (const char*)a.mask->data + iq * a.mask->nb[1] + (h % a.mask->ne[2]) * a.mask->nb[2] +
                       (b % a.mask->ne[3]) * a.mask->nb[3];
    if (a.mask->type == GGML_TYPE_F16) {
      vk.scale_add_mask_f16(s, (const uint16_t*)mrow + j0, n, scale, slope);
    } else {
      vk.scale_add_mask_f32(s, (const float*)mrow + j0, n, scale, slope);
    }
  } else if (scale != 1.0f) {
    vk.scale(s, n, scale);
  }
}

// Dot product of an F32 query with row j of a key or value head, read in its own type.
struct HeadRows {
  const ggml_tensor* t;
  const char* base;
  bool f32, f16;
  HeadRows(const ggml_tensor* tt, int64_t h, int64_t b)
      : t(tt), base((const char*)tt->data + h * tt->nb[2] + b * tt->nb[3]) {
    f32 = tt->type == GGML_TYPE_F32 && tt->nb[0] == sizeof(float);
    f16 = tt->type == GGML_TYPE_F16 && tt->nb[0] == sizeof(uint16_t);
  }
  // Row j as F32 (a pointer into the tensor, or converted into buf).
  const float* row(int64_t j, float* buf) const {
    const char* r = base + j * t->nb[1];
    if (f32) return (const float*)r;
    convert_rows(t, (size_t)(r - (const char*)t->data), 0, 1, buf);
    return buf;
  }
  float dot(int64_t j, const float* x, float* buf) const {
    const char* r = base + j * t->nb[1];
    if (f16) return vec().dot_f16((const uint16_t*)r, x, t->ne[0]);
    return vec().dot_f32(row(j, buf), x, t->ne[0]);
  }
  void axpy(float w, int64_t j, float* y, float* buf) const {
    const char* r = base + j * t->nb[1];
    if (f16) return vec().axpy_f16(w, (const uint16_t*)r, y, t->ne[0]);
    vec().axpy_f32(w, row(j, buf), y, t->ne[0]);
  }
};

void load_query(const Attn& a, int64_t iq, int64_t h, int64_t b, float* out) {
  const ggml_tensor* q = a.q;
  const size_t off = (size_t)(iq * q->nb[1] + h * q->nb[2] + b * q->nb[3]);
  convert_rows(q, off, 0, 1, out);
}

// Turns row s of the n scores of query row iq of head h into the soft-max's numerators, in place, and
// returns one over their sum (0 when every key is hidden: the row is then all zero). The product that
// gave the scores applied the scale unless a soft cap is set. max, where the caller already has the
// row's maximum (no soft cap or mask to change the scores), spares the pass that finds it.
float soft_max_row(const Attn& a, float* s, int64_t n, int64_t iq, int64_t h, int64_t b, float slope,
                   const float* max) {
  if (a.softcap != 0.0f || a.mask) {
    Attn unscaled = a;
    if (a.softcap == 0.0f) unscaled.scale = 1.0f;  // already applied by the product
    finish_scores(unscaled, s, n, 0, iq, h, b, slope);
  }
  const float m = max != nullptr ? *max : vec().row_max(s, n);
  if (m == -INFINITY) {
    std::fill(s, s + n, 0.0f);
    return 0.0f;
  }
  return 1.0f / vec().exp_shift_sum(s, n, m);
}

// Divides the nq result rows of head h from query row q0 by their sums: in place where the weighted
// values went straight into the result (out_dense), else from O, rows of Dv apart.
void normalise_rows(const Attn& a, int64_t h, int64_t q0, int64_t b, int64_t nq, bool out_dense,
                    const float* O, const float* inv_sums) {
  for (int64_t i = 0; i < nq; ++i) {
    float* out = (float*)((char*)a.dst->data + h * a.dst->nb[1] + (q0 + i) * a.dst->nb[2] + b * a.dst->nb[3]);
    if (out_dense) {
      vec().scale(out, a.dv, inv_sums[i]);
    } else {
      for (int64_t d = 0; d < a.dv; ++d) out[d] = O[i * a.dv + d] * inv_sums[i];
    }
  }
}

// The keys of [j0, j0 + n) up to the last one the mask leaves open to query row iq of head h (0 when
// it hides them all: the block adds nothing, and its keys and values need not be read). The hidden
// keys after it add nothing either, and leaving them out gives the bits of a call over the open keys
// alone: a decoder step that attends over a fixed window of its cache, the rows not yet written
// hidden, costs and computes what a step over the written rows does.
int64_t open_keys(const Attn& a, int64_t j0, int64_t n, int64_t iq, int64_t h, int64_t b) {
  if (!a.mask) return n;
  const char* mrow = (const char*)a.mask->data + iq * a.mask->nb[1] + (h % a.mask->ne[2]) * a.mask->nb[2] +
                     (b % a.mask->ne[3]) * a.mask->nb[3];
  if (a.mask->type == GGML_TYPE_F16) {
    const uint16_t* m = (const uint16_t*)mrow + j0;
    while (n > 0 && m[n - 1] == 0xFC00) --n;  // the bits of F16 -inf
    return n;
  }
  const float* m = (const float*)mrow + j0;
  while (n > 0 && m[n - 1] == -INFINITY) --n;
  return n;
}

// Multiply-adds a thread of attn_few_queries gets at least, and the bytes of keys and values it reads
// at least. Handing work to the threads costs a microsecond or so at each node (far more on a busy
// machine, where a worker that was switched out holds the job up), so a step's attention over a
// few dozen cached rows runs on the calling thread. Over a longer cache the reading decides: a
// step's cross-attention over 1500 encoder frames of 6 heads of 64 (2.4 MB of F16 keys and values),
// or over 500 frames of 8 heads of 40 in F32 (1.3 MB), took 100 to 250 us on one or two threads,
// as long as a few of the step's products together, while the threads it was given waited.
constexpr int64_t kFewQueryWorkPerThread = (int64_t)1 << 19;
constexpr int64_t kFewQueryBytesPerThread = (int64_t)64 << 10;

// The threads attn_few_queries shares its tasks (a block of 256 keys of one key/value head each)
// among: one for each kFewQueryWorkPerThread multiply-adds or kFewQueryBytesPerThread bytes of keys
// and values, whichever gives more, at most one a task. Which thread runs a task never changes a bit.
int few_query_threads(const Attn& a, int nt) {
  const int64_t tasks = a.b * a.hk * ((a.nkv + 255) / 256);
  const int64_t work = a.nq * a.nkv * a.h * a.b * (a.d + a.dv);
  const int64_t bytes = a.b * a.hk * a.nkv *
                        (a.d * (int64_t)ggml_type_size(a.k->type) / ggml_blck_size(a.k->type) +
                         a.dv * (int64_t)ggml_type_size(a.v->type) / ggml_blck_size(a.v->type));
  const int64_t wanted =
      std::max({(int64_t)1, work / kFewQueryWorkPerThread, bytes / kFewQueryBytesPerThread});
  return (int)std::min<int64_t>({tasks, (int64_t)nt, wanted});
}

// Few queries (a decoder step): keys and values are read in their own type, and the keys are split
// into fixed blocks so that even one query keeps every thread busy. A task is one block of one
// key/value head with every query head that shares it, so each key and value row is read once for
// all of them (F16 keys through the few-column product, each head's query one column). Each block
// keeps its own maximum, sum and weighted values; the blocks are merged in order, so the split
// (which depends only on the shape) and never the thread count decides the rounding.
bool attn_few_queries(const Attn& a, int nt) {
  constexpr int64_t KB = 256;
  const int64_t kblocks = (a.nkv + KB - 1) / KB;
  const int64_t per_query = kblocks * (a.dv + 2);
  std::vector<float> part((size_t)(a.b * a.h * a.nq * per_query));
  const int64_t cols = a.rh * a.nq;  // column c: query row c % Nq of head hk * rh + c / Nq
  const int64_t tasks = a.b * a.hk * kblocks;
  const int threads = few_query_threads(a, nt);
  // Each call's room: the queries, the scores, a row, the weights and the rows they go with.
  const size_t q_floats = (size_t)(cols * a.d), s_floats = (size_t)(cols * KB);
  const size_t row_floats = (size_t)(std::max(a.d, a.dv) + KB);
  WorkerSlots slots(threads, q_floats + s_floats + row_floats + KB);
  parallel_for(threads, tasks, [&](int64_t t0, int64_t t1) {
    const VecKernels& vk = vec();
    WorkerSlots::Room room(slots);
    float* qbuf = room.data();
    float* S = qbuf + q_floats;
    float* rowbuf = S + s_floats;
    float* weights = rowbuf + std::max(a.d, a.dv);
    static_assert(sizeof(int32_t) == sizeof(float));
    int32_t* rows = reinterpret_cast<int32_t*>(rowbuf + row_floats);
    // Each query's keys of the block up to the last one it sees: its result is that of a call over
    // those keys alone, whatever the other queries see (a causal mask over a few draft tokens).
    std::vector<int64_t> open((size_t)cols);
    for (int64_t task = t0; task < t1; ++task) {
      const int64_t kb = task % kblocks, hk = (task / kblocks) % a.hk, b = task / (kblocks * a.hk);
      const int64_t bk = b / a.rb;
      const HeadRows K(a.k, hk, bk), V(a.v, hk, bk);
      const int64_t j0 = kb * KB;
      int64_t n = 0;  // the keys up to the last one any query of the block sees
      for (int64_t c = 0; c < cols; ++c) {
        open[(size_t)c] = open_keys(a, j0, std::min(KB, a.nkv - j0), c % a.nq, hk * a.rh + c / a.nq, b);
        n = std::max(n, open[(size_t)c]);
      }
      if (n > 0) {
        for (int64_t c = 0; c < cols; ++c) load_query(a, c % a.nq, hk * a.rh + c / a.nq, b, qbuf + c * a.d);
        if (K.f16) {
          vk.gemv_f16(K.base + j0 * a.k->nb[1], a.k->nb[1], n, a.d, qbuf, a.d, cols, S, KB);
        } else if (K.f32) {
          for (int64_t c = 0; c < cols; ++c)
            vk.dot_rows_f32(K.base + j0 * a.k->nb[1], a.k->nb[1], open[(size_t)c], a.d, qbuf + c * a.d,
                            S + c * KB);
        } else {
          for (int64_t c = 0; c < cols; ++c)
            for (int64_t j = 0; j < open[(size_t)c]; ++j)
              S[c * KB + j] = K.dot(j0 + j, qbuf + c * a.d, rowbuf);
        }
      }
      for (int64_t c = 0; c < cols; ++c) {
        const int64_t iq = c % a.nq, h = hk * a.rh + c / a.nq;
        float* p = part.data() + ((b * a.h + h) * a.nq + iq) * per_query + kb * (a.dv + 2);
        float* o = p + 2;
        std::fill(o, o + a.dv, 0.0f);
        p[0] = -INFINITY;
        p[1] = 0.0f;
        const int64_t nc = open[(size_t)c];
        if (nc == 0) continue;
        float* s = S + c * KB;
        finish_scores(a, s, nc, j0, iq, h, b, alibi_slope(a.max_bias, h, a.h));
        const float m = vk.row_max(s, nc);
        p[0] = m;
        if (m == -INFINITY) continue;
        p[1] = vk.exp_shift_sum(s, nc, m);
        // Only keys with a weight: a hidden row may hold anything (a cache row not yet written).
        if (V.f16 || V.f32) {
          int64_t used = 0;
          for (int64_t j = 0; j < nc; ++j) {
            if (s[j] != 0.0f) {
              rows[used] = (int32_t)j;
              weights[used++] = s[j];
            }
          }
          const char* v0 = V.base + j0 * a.v->nb[1];
          if (V.f16) {
            vk.weighted_rows_f16(v0, a.v->nb[1], rows, weights, used, a.dv, o);
          } else {
            vk.weighted_rows_f32(v0, a.v->nb[1], rows, weights, used, a.dv, o);
          }
        } else {
          for (int64_t j = 0; j < nc; ++j) {
            if (s[j] != 0.0f) V.axpy(s[j], j0 + j, o, rowbuf);
          }
        }
      }
    }
  });
  const int64_t rows = a.b * a.h * a.nq;
  parallel_for(threads_for(rows * kblocks * a.dv, nt), rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t iq = r % a.nq, h = (r / a.nq) % a.h, b = r / (a.nq * a.h);
      const float* p = part.data() + r * per_query;
      float* out = (float*)((char*)a.dst->data + h * a.dst->nb[1] + iq * a.dst->nb[2] + b * a.dst->nb[3]);
      float m = -INFINITY;
      for (int64_t kb = 0; kb < kblocks; ++kb) m = std::max(m, p[kb * (a.dv + 2)]);
      std::fill(out, out + a.dv, 0.0f);
      if (m == -INFINITY) continue;
      float total = 0.0f;
      for (int64_t kb = 0; kb < kblocks; ++kb) {
        const float* pb = p + kb * (a.dv + 2);
        if (pb[0] == -INFINITY) continue;
        const float w = std::exp(pb[0] - m);
        total += w * pb[1];
        vec().axpy_f32(w, pb + 2, out, a.dv);
      }
      vec().scale(out, a.dv, 1.0f / total);
    }
  });
  return true;
}

// The rows of every key or value head as a dense F32 [Nkv x width] matrix: in place when they
// already are one (with gaps between rows only where spread_ok), else converted into buf.
void dense_heads(const Attn& a, const ggml_tensor* t, int64_t width, int scratch,
                 std::vector<const float*>& mats, std::vector<int64_t>& lds, int nt, bool spread_ok = true) {
  const int64_t Nkv = a.nkv, Hk = a.hk, kv_heads = Hk * t->ne[3];
  const bool direct =
      t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
      ((spread_ok ? t->nb[1] >= (size_t)width * sizeof(float) : t->nb[1] == (size_t)width * sizeof(float)) ||
       Nkv == 1);
  float* const buf = direct ? nullptr : product_floats(scratch, (size_t)(kv_heads * Nkv * width));
  parallel_for(threads_for(kv_heads * Nkv * width, nt), kv_heads, [&](int64_t h0, int64_t h1) {
    for (int64_t hb = h0; hb < h1; ++hb) {
      const int64_t h = hb % Hk, b = hb / Hk;
      const size_t off = (size_t)h * t->nb[2] + (size_t)b * t->nb[3];
      if (direct) {
        mats[hb] = (const float*)((const char*)t->data + off);
        lds[hb] = std::max<int64_t>((int64_t)(t->nb[1] / sizeof(float)), width);
      } else {
        float* out = buf + hb * Nkv * width;
        convert_rows(t, off, 0, Nkv, out);
        mats[hb] = out;
        lds[hb] = width;
      }
    }
  });
}

// Many queries on CPUs with the tile kernels, per head and block of 48 queries: the scores of every
// key (six queries by 64 keys at a time, their sums in registers), the soft-max of each row, then the
// weighted values (six queries by 64 values, a chunk of value rows at a time), all within the core's
// L2. The GEMM library would pack the keys and values again for every block; here the keys are
// packed once a call, into the kernels' panels, and the values are read as they are. A query's
// result depends only on its own row, never on the split or the thread count.
// The values come as dense F32 matrices (vmat, vld) or, with vh, as F16 rows read in place, vld
// halves apart.
bool attn_tiled(const Attn& a, const std::vector<const float*>& vmat, const std::vector<const uint16_t*>& vh,
                const std::vector<int64_t>& vld, int nt) {
  const VecKernels& vk = vec();
  const int64_t W = vk.attn_lanes;
  const int64_t D = a.d, Dv = a.dv, Nkv = a.nkv, Hk = a.hk, H = a.h, B = a.b, Nq = a.nq;
  const int64_t kv_heads = Hk * a.k->ne[3], panels = (Nkv + W - 1) / W, padded = panels * W;
  // On a cache line, as the kernels' vector loads want.
  float* const keys = align_floats(product_floats(kAttnKeys, (size_t)(kv_heads * padded * D + 16)));
  const int pack_threads = threads_for(kv_heads * Nkv * D, nt);
  WorkerSlots pack_slots(pack_threads, (size_t)(W * D));
  parallel_for(pack_threads, kv_heads * panels, [&](int64_t p0, int64_t p1) {
    WorkerSlots::Room room(pack_slots);
    float* rows = room.data();
    for (int64_t t = p0; t < p1; ++t) {
      const int64_t p = t % panels, hb = t / panels;
      const HeadRows K(a.k, hb % Hk, hb / Hk);
      pack_panel(keys + (hb * panels + p) * D * W, D, W, p * W, Nkv,
                 [&](int64_t j) { return K.row(j, rows + (j % W) * D); });
    }
  });
  // Queries a task. With other threads sharing the last-level cache, a block's scores stay within
  // kSharedScoreBytes, so that they stay in L1 between the scores, the soft-max and the weighted
  // values: Whisper Medium's 16 heads over 1500 frames at 8 threads took 7.3 ms in blocks of 48
  // queries (288 KiB of scores), 6.0 in blocks of 12 and 5.4 in blocks of 6. One thread has that
  // cache to itself and gains from fewer, larger blocks (40.3 ms in blocks of 48, 42.9 in blocks of 6).
  // A whole number of the scores kernel's six-row tiles; a query's bits never depend on its block.
  constexpr int64_t kMaxBlock = 48, kTileRows = 6, kSharedScoreBytes = (int64_t)40 << 10;
  const int64_t QB =
      nt <= 1
          ? kMaxBlock
          : std::clamp<int64_t>(kSharedScoreBytes / (padded * (int64_t)sizeof(float)) / kTileRows * kTileRows,
                                kTileRows, kMaxBlock);
  const int64_t q_blocks = (Nq + QB - 1) / QB, tasks = H * B * q_blocks;
  const int threads = (int)std::min<int64_t>(tasks, threads_for(Nq * Nkv * H * B * 4, nt));
  const ggml_tensor *q = a.q, *dst = a.dst;
  const bool q_direct =
      q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->nb[1] % sizeof(float) == 0;
  const bool out_dense = dst->nb[0] == sizeof(float) && dst->nb[2] % sizeof(float) == 0;
  const float alpha = a.softcap != 0.0f ? 1.0f : a.scale;
  // The scores kernel finds each row's maximum on the way, unless a soft cap or mask changes them.
  const bool as_is = a.softcap == 0.0f && !a.mask;
  // Each call's room: the scores of its block of queries, the queries, the weighted values.
  WorkerSlots slots(threads, (size_t)(QB * (padded + D + Dv)));
  // The tasks in chunks of about kAttnChunkWork multiply-adds each, not the pool's four a thread: a
  // thread whose tasks run slower (its part spans two heads, whose keys and values it reads in
  // turn) then leaves the others a few tens of microseconds to wait, not a chunk of a quarter of a
  // part. Whisper tiny's encoder (6 heads over 1500 frames, two tasks a chunk) spent 18.6-20.0 ms
  // in its attention at 8 threads with AVX2 where chunks of 46 tasks took 21.5-21.8.
  constexpr int64_t kAttnChunkWork = (int64_t)3 << 20;
  const int64_t chunk = std::max<int64_t>(1, kAttnChunkWork / (QB * padded * (D + Dv)));
  parallel_for(threads, tasks, chunk, [&](int64_t task0, int64_t task1) {
    WorkerSlots::Room room(slots);
    float* S = room.data();
    float* qbuf = S + QB * padded;
    float* obuf = qbuf + QB * D;
    float inv[kMaxBlock], maxes[kMaxBlock];
    for (int64_t task = task0; task < task1; ++task) {
      const int64_t qb = task % q_blocks, h = (task / q_blocks) % H, b = task / (q_blocks * H);
      const int64_t hb = (h / a.rh) + Hk * (b / a.rb);
      const int64_t i0 = qb * QB, nr = std::min(QB, Nq - i0);
      const float* Q = qbuf;
      int64_t ldq = D;
      if (q_direct) {
        Q = (const float*)((const char*)q->data + i0 * q->nb[1] + h * q->nb[2] + b * q->nb[3]);
        ldq = (int64_t)(q->nb[1] / sizeof(float));
      } else {
        for (int64_t i = 0; i < nr; ++i) load_query(a, i0 + i, h, b, qbuf + i * D);
      }
      vk.attn_scores(Q, ldq, nr, keys + hb * panels * D * W, D, Nkv, alpha, S, padded,
                     as_is ? maxes : nullptr);
      const float slope = alibi_slope(a.max_bias, h, H);
      for (int64_t i = 0; i < nr; ++i)
        inv[i] = soft_max_row(a, S + i * padded, Nkv, i0 + i, h, b, slope, as_is ? &maxes[i] : nullptr);
      float* out0 = (float*)((char*)dst->data + h * dst->nb[1] + i0 * dst->nb[2] + b * dst->nb[3]);
      const int64_t ldo = out_dense ? (int64_t)(dst->nb[2] / sizeof(float)) : Dv;
      if (vh.empty()) {
        vk.attn_values(S, padded, nr, vmat[hb], vld[hb], Nkv, Dv, out_dense ? out0 : obuf, ldo);
      } else {
        vk.attn_values_f16(S, padded, nr, vh[hb], vld[hb], Nkv, Dv, out_dense ? out0 : obuf, ldo);
      }
      normalise_rows(a, h, i0, b, nr, out_dense, obuf, inv);
    }
  });
  return true;
}

}  // namespace

namespace tensor_internal {

namespace {

// The operands and constants of an attention node.
Attn attn_of(ggml_tensor* dst) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  Attn at{q,
          k,
          v,
          mask,
          dst,
          param_f32(dst, 0),
          param_f32(dst, 1),
          param_f32(dst, 2),
          q->ne[0],
          q->ne[1],
          q->ne[2],
          q->ne[3],
          v->ne[0],
          k->ne[1],
          k->ne[2],
          1,
          1};
  if (at.softcap != 0.0f) at.scale /= at.softcap;
  at.rh = at.h / at.hk;
  at.rb = at.b / k->ne[3];
  return at;
}

}  // namespace

int few_query_attention_threads(ggml_tensor* attn, int n_threads) {
  return few_query_threads(attn_of(attn), n_threads);
}

bool compute_flash_attn(ggml_tensor* dst, int nt) {
  const Attn at = attn_of(dst);
  const ggml_tensor* q = at.q;
  const ggml_tensor* k = at.k;
  const ggml_tensor* v = at.v;
  const int64_t D = at.d, Nq = at.nq, H = at.h, B = at.b, Dv = at.dv, Nkv = at.nkv, Hk = at.hk;
  const int64_t rh = at.rh, rb = at.rb, Bk = k->ne[3];
  if (Nq * B * H == 0) return true;
  if (Nkv == 0) {
    for (int64_t b = 0; b < B; ++b)
      for (int64_t i = 0; i < Nq; ++i)
        for (int64_t h = 0; h < H; ++h)
          std::memset((char*)dst->data + h * dst->nb[1] + i * dst->nb[2] + b * dst->nb[3], 0, (size_t)Dv * 4);
    return true;
  }
  if (Nq <= 4) return attn_few_queries(at, nt);

  // Keys and values of every head as dense F32 [Nkv x D] matrices (in place when they already are).
  const int64_t kv_heads = Hk * Bk;
  std::vector<const float*> kmat((size_t)kv_heads), vmat((size_t)kv_heads);
  std::vector<int64_t> kld((size_t)kv_heads), vld((size_t)kv_heads);
  // Converted keys and values reuse the calling thread's scratch for the rest of the graph: fresh
  // zeroed pages on every call cost more than the conversion.
  if (vec().attn_lanes > 0 && Dv % vec().attn_lanes == 0) {
    // F16 values are read in place by the tile kernels, never copied to F32.
    std::vector<const uint16_t*> vh;
    if (v->type == GGML_TYPE_F16 && v->nb[0] == sizeof(uint16_t) && v->nb[1] % sizeof(uint16_t) == 0) {
      vh.resize((size_t)kv_heads);
      for (int64_t hb = 0; hb < kv_heads; ++hb) {
        vh[hb] = (const uint16_t*)((const char*)v->data + (hb % Hk) * v->nb[2] + (hb / Hk) * v->nb[3]);
        vld[hb] = (int64_t)(v->nb[1] / sizeof(uint16_t));
      }
    } else {
      // F32 values whose rows lie apart (a head's columns of an encoder's value product, 4 KiB a row
      // at 1024 wide) are copied together first: read in place, every row of a head falls on the
      // same few sets of the core's caches, which then hold a small part of the head. Whisper
      // Medium's 24 attention nodes over 1500 frames at 8 threads took 162-168 ms in place, 145
      // copied.
      dense_heads(at, v, Dv, kAttnValueRows, vmat, vld, nt, false);
    }
    return attn_tiled(at, vmat, vh, vld, nt);
  }
  dense_heads(at, v, Dv, kAttnValueRows, vmat, vld, nt);
  dense_heads(at, k, D, kAttnKeyRows, kmat, kld, nt);

  // Blocks of queries large enough for an efficient product, small enough that the block's scores
  // stay in cache between the two products.
  // Up to 2 MiB of scores: oneDNN packs the keys and values again on every call, which small blocks
  // pay for over and over (32 queries cost 2.2x the two products at one thread, 174 about 1.5x, 349
  // about 1.3x; larger blocks lose more in the soft-max, whose scores no longer stay in cache).
  const int64_t QB = std::min<int64_t>(Nq, std::max<int64_t>(16, std::min<int64_t>(512, (512 << 10) / Nkv)));
  const int64_t q_blocks = (Nq + QB - 1) / QB;
  const int64_t tasks = H * B * q_blocks;
  const int threads = (int)std::min<int64_t>(tasks, threads_for(Nq * Nkv * H * B * 4, nt));
  const bool q_direct =
      q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->nb[1] % sizeof(float) == 0;
  const bool out_dense = dst->nb[0] == sizeof(float) && dst->nb[2] % sizeof(float) == 0;
  std::atomic<bool> ok{true};
  // Each call's room: a block's queries, scores, sums and weighted values.
  const size_t q_floats = (size_t)(QB * D), s_floats = (size_t)(QB * Nkv);
  WorkerSlots slots(threads, q_floats + s_floats + (size_t)QB + (size_t)(QB * Dv));
  parallel_for(threads, tasks, [&](int64_t task0, int64_t task1) {
    WorkerSlots::Room room(slots);
    float* const qb_room = room.data();
    float* const S = qb_room + q_floats;
    float* const inv_sums = S + s_floats;
    float* const o_room = inv_sums + QB;
    for (int64_t task = task0; task < task1; ++task) {
      const int64_t qb = task % q_blocks;
      const int64_t h = (task / q_blocks) % H;
      const int64_t b = task / (q_blocks * H);
      const int64_t q0 = qb * QB, nq = std::min(QB, Nq - q0);
      const int64_t hb = (h / rh) + Hk * (b / rb);
      const float* Q;
      int64_t ldq = D;
      if (q_direct) {
        Q = (const float*)((const char*)q->data + q0 * q->nb[1] + h * q->nb[2] + b * q->nb[3]);
        ldq = std::max<int64_t>(D, (int64_t)(q->nb[1] / sizeof(float)));
        if (nq == 1) ldq = D;
      } else {
        for (int64_t i = 0; i < nq; ++i) load_query(at, q0 + i, h, b, qb_room + i * D);
        Q = qb_room;
      }
      if (!sgemm('N', 'T', nq, Nkv, D, at.softcap != 0.0f ? 1.0f : at.scale, Q, ldq, kmat[hb], kld[hb], 0.0f,
                 S, Nkv)) {
        ok.store(false);
        continue;
      }
      const float slope = alibi_slope(at.max_bias, h, H);
      for (int64_t i = 0; i < nq; ++i)
        inv_sums[i] = soft_max_row(at, S + i * Nkv, Nkv, q0 + i, h, b, slope, nullptr);
      // The weighted values go straight into the result rows, then each row is normalised in place.
      float* out0 = (float*)((char*)dst->data + h * dst->nb[1] + q0 * dst->nb[2] + b * dst->nb[3]);
      float* O = out_dense ? out0 : o_room;
      const int64_t ldo = out_dense ? (int64_t)(dst->nb[2] / sizeof(float)) : Dv;
      if (!sgemm('N', 'N', nq, Dv, Nkv, 1.0f, S, Nkv, vmat[hb], vld[hb], 0.0f, O, nq == 1 ? Dv : ldo)) {
        ok.store(false);
        continue;
      }
      normalise_rows(at, h, q0, b, nq, out_dense, O, inv_sums);
    }
  });
  return ok.load();
}

}  // namespace tensor_internal
