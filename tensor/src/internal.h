// Engine-private declarations shared by the tensor engine's source files: error recording, logging,
// the context and graph layouts, type conversion and the compute entry points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "ggml-backend.h"
#include "ggml.h"

namespace tensor_internal {

// Records the thread's last error and sends it to the log callback at error level.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_message(enum ggml_log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True for the types this engine can store and convert (plain, integer and the GGUF block types).
bool type_supported(enum ggml_type type);
// Converts n values of a row of the given type to floats (n a multiple of the block size).
// False for integer types, which have no float conversion.
bool row_to_float(enum ggml_type type, const void* src, float* dst, int64_t n);
// Converts floats to a row of F32, F16 or BF16; false for other types.
bool row_from_float(enum ggml_type type, const float* src, void* dst, int64_t n);

// Memory of at least kMappedBytes is mapped straight from the system and given back to it when
// freed. From the heap, a freed block of a few megabytes (a graph's buffer, a context's pool) raised
// the allocator's own threshold for mapping, so that later blocks up to that size came from the
// heap and stayed resident after they were freed: a whole run then held tens of megabytes it no
// longer used. map_block answers null when the system has no memory; its result starts on a
// multiple of align (a power of two of at least 4096), and with huge set the kernel is asked for
// huge pages over it.
// n rounded up to a multiple of a (a power of two); SIZE_MAX where that does not fit, so that the
// allocation asked for fails instead of a wrapped, small one being written past its end.
inline size_t align_up(size_t n, size_t a) {
  return n > SIZE_MAX - (a - 1) ? SIZE_MAX : (n + a - 1) & ~(a - 1);
}

constexpr size_t kMappedBytes = size_t{1} << 20;
// The C library maps heap blocks from this size on (fixed once a backend is made, see
// settle_heap_mapping); while a run's memory is held it maps them from kMappedBytes instead, so that
// the blocks of a few hundred kilobytes a product's library takes and frees at every call stay in
// the heap for the run (see compute_memory.cpp).
constexpr int kHeapMappingBytes = 256 << 10;
void* map_block(size_t bytes, size_t align, bool huge);
void unmap_block(void* p, size_t bytes);

// A run's compute memory (a graph's buffer, a product's room): in whole small pages, never with
// the kernel asked for huge pages. It is given back after every run, so each run faults it in anew;
// in huge pages a page is cleared whole by the one thread that touches it first and may wait for
// the kernel to compact memory, where small pages are faulted by every thread at once. A dictation's
// 10 s over Whisper tiny at 8 threads took 72-75 ms from the stop with its graph's buffer in huge
// pages, 85-93 ms with its rooms in huge pages as well and 60 ms with neither, though with ten times
// the faults of the last. *mapped is the length to give back (give_room); null when the system has
// no memory. Under a hold (tensor-memory.h) the room may come from memory faulted in before.
void* map_room(size_t size, size_t* mapped);
void give_room(void* p, size_t mapped);

// The blocks of a run's memory, as compute_memory.cpp keeps them under a hold: rooms and graph
// buffers (small pages), and the buffers a run makes for its caches, in small pages or (from 4 MiB)
// huge. A block is taken and given back at its page-rounded length; one whose buffer turns out to
// hold weights is forgotten, so that a hold never prepares a model's weights for its next run.
enum class BlockKind { room, buffer, huge_buffer };
void* take_block(size_t bytes, BlockKind kind);
void give_block(void* p, size_t bytes, BlockKind kind);
void forget_block(void* p);

// Byte size of a tensor of the given type and extents laid out contiguously, or SIZE_MAX when an
// extent is negative, ne[0] is not a multiple of the block size or the product overflows.
size_t checked_nbytes(enum ggml_type type, const int64_t ne[4]);

// fast_exp's constants, shared with the row kernels' wide form of it: ln2 in two parts (the high
// one has few bits, so n * hi is exact) and the polynomial's coefficients, highest first.
constexpr float kExpLog2e = 1.44269504088896341f, kExpLn2Hi = 0.693145751953125f,
                kExpLn2Lo = 1.428606765330187045e-06f, kExpTop = 88.3f;
constexpr float kExpPoly[7] = {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f};

// Fast vectorisable exp for soft-max: exp(x) = 2^n * exp(r) with r = x - n ln2 and a degree-6
// polynomial for exp(r) (relative error about 2e-7). Inputs are clamped to [-87.9, 88.3]; at the low
// end n is -127, whose scale bits are all zero, so masked scores (-inf) give exactly 0. No branch, so
// loops over it vectorise. Always inlined: the row kernels' files are built with their own -m flags,
// and a call to the one out-of-line copy the linker keeps runs it a value at a time (the AVX2 soft-max
// and activations spent most of their time in such calls), with whichever file's instructions it
// was built with.
[[gnu::always_inline]] inline float fast_exp(float x) {
  const float xc = std::min(kExpTop, std::max(-87.9f, x));
  // Round to nearest by adding and removing 1.5 * 2^23 (vectorises, unlike a call to roundf).
  const float n = (xc * kExpLog2e + 12582912.0f) - 12582912.0f;
  const float r = (xc - n * kExpLn2Hi) - n * kExpLn2Lo;
  float p = kExpPoly[0];
  p = p * r + kExpPoly[1];
  p = p * r + kExpPoly[2];
  p = p * r + kExpPoly[3];
  p = p * r + kExpPoly[4];
  p = p * r + kExpPoly[5];
  p = p * r + kExpPoly[6];
  const int32_t bits = ((int32_t)n + 127) << 23;
  return p * __builtin_bit_cast(float, bits);
}

// What a parallel loop runs on each chunk, fn(begin, end): a reference to the caller's callable,
// which outlives the loop. Not a std::function, which copies a lambda of more than two captures to
// the heap at every loop (a decoder step runs dozens of loops).
class ChunkRef {
 public:
  using Call = void (*)(void*, int64_t, int64_t);
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ChunkRef>>>
  ChunkRef(F&& f)  // NOLINT(google-explicit-constructor): a lambda passes as it is
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, int64_t b, int64_t e) { (*static_cast<std::remove_reference_t<F>*>(o))(b, e); }) {}
  ChunkRef(void* obj, Call fn) : obj_(obj), call_(fn) {}
  void operator()(int64_t begin, int64_t end) const { call_(obj_, begin, end); }
  void* object() const { return obj_; }
  Call thunk() const { return call_; }

 private:
  void* obj_;
  Call call_;
};

// Runs fn(begin, end) over chunks of [0, n) on up to n_threads threads; the caller is one of them.
// Which thread runs a chunk never changes a result: chunks are independent rows or tiles.
void parallel_for(int n_threads, int64_t n, ChunkRef fn);
// The same in chunks of `chunk` items, for loops whose items are long enough that four chunks a
// thread would leave the others waiting on a slow thread's last one.
void parallel_for(int n_threads, int64_t n, int64_t chunk, ChunkRef fn);
// Ends and joins the worker threads parallel_for started; the next call starts them again.
void release_workers();

// Number of threads to use for a piece of work of `work` elements with `max_threads` available.
int threads_for(int64_t work, int max_threads);

// Threads a matrix product of rows x cols over K takes of nt: one for each 0.5 M multiply-adds.
int product_threads(int64_t rows, int64_t cols, int64_t K, int nt);
// How a product of rows x cols over K is cut among up to nt threads: tr x tc tiles of rstep x cstep
// (the last ones may be short), cstep a multiple of col_align, the kernel taking row_block rows at
// once; cost is what the split is rated, in one thread's multiply-adds.
struct TileSplit {
  int64_t tr = 1, tc = 1;
  int64_t rstep = 0, cstep = 0;
  double cost = 0.0;
};
// What a kernel's split is rated by, in its own multiply-adds: the work that pays for a thread more,
// the cost of a weight value and of a left-hand row value a tile brings into its core, and of
// handing out and joining each part.
struct SplitCosts {
  int64_t work_per_thread, pulled_weight, pulled_row, join_per_thread;
  // Left-hand values (rows x K) up to which a strip of columns, which reads every row, finds them
  // in its core's L2 and pays pulled_weight for each instead of pulled_row.
  int64_t cached_rows;
  // What a split with more than one band pays for each thread of the pass that unpacks the weights
  // for all its tiles before they start (strips unpack their own in the same loop).
  int64_t pack_join_per_thread;
};
// The F32 panel kernel's.
extern const SplitCosts kPanelCosts;
// The integer kernel's over bytes: some three times the F32 kernel's multiply-adds a second, so a
// join is worth three times the work; its weights are bytes, and it reads each left-hand row's bytes
// from memory value by value, which costs as much as a weight value. AVX2 without AVX-VNNI runs it at
// 1.3 (Q8_0) to 2 (Q5_1) times the F32 rate, yet the same table serves: rated at 1.3 times, it changed
// the split of 126 x 1024 outputs over 4096 at 3 and 7 threads, 1500 x 1536 over 384 at 6 and 1500 x
// 1024 over 1024 and over 4096 at 4, and each new split was as fast or slower there.
extern const SplitCosts kIntegerCosts;
TileSplit split_for(int64_t rows, int64_t cols, int64_t K, int nt, int64_t col_align, int64_t row_block,
                    const SplitCosts& costs = kPanelCosts);
// Number of threads a graph's nodes share, of n_threads: one for a small decoder step (under 2 M
// multiply-adds, every product one of at most eight columns), and for a graph with products of more
// rows one for each 8 M multiply-adds or elements of its work, at least one and at most n_threads.
int graph_threads(ggml_cgraph* graph, int n_threads);

struct ComputeParams {
  int n_threads;
  ggml_abort_callback abort_callback;
  void* abort_data;
  ggml_backend_sched_eval_callback eval_callback;
  void* eval_data;
};

// Computes every node of the graph in order on the host. All tensors must have data.
enum ggml_status graph_compute(struct ggml_cgraph* graph, const ComputeParams& params);

// Computes one node; false (with a message) when it cannot.
bool compute_node(struct ggml_tensor* node, int n_threads);

// A bias added to a product's result as each tile of it is finished (the ADD node that follows the
// product), while the tile is still in cache: out[r, c] = C[r, c] + bias[by_row ? r : c]; with act,
// also act_out[r, c] = act(out[r, c]) (an activation node after the ADD); with resid, also
// res_out[r, c] = resid[r, c] + out[r, c] (a residual ADD after it, its operands in the same order).
struct BiasEpilogue {
  const float* bias;
  bool by_row;
  float* out;
  int64_t ldo;
  void (*act)(const float* x, float* y, int64_t n) = nullptr;
  float* act_out = nullptr;
  int64_t ld_act = 0;
  const float* resid = nullptr;
  int64_t ld_resid = 0;
  bool resid_first = true;
  float* res_out = nullptr;
  int64_t ld_res = 0;
};

// Single-precision GEMM split into tiles across threads (see linalg.cpp); with ep, each tile also
// gets its bias.
bool gemm_tiled(bool tx, const float* X, int64_t ldx, bool tw, const float* W, int64_t ldw, int64_t rows,
                int64_t cols, int64_t K, float* C, int64_t ldc, int nt, const BiasEpilogue* ep = nullptr);

// An operation's own working values (a convolution's kernel in F32, its gathered taps or columns),
// in a room of the calling thread's that is kept and given back as its products' rooms are: made
// anew as zeroed vectors, an encoder's first convolutions faulted them in at every run on one thread.
// Uninitialised; valid until the next call for the same room.
enum OpRoom { kConvKernelRoom, kConvInputRoom };
float* op_room(OpRoom which, size_t n);

// Gives back the calling thread's room for the F32 copies its products made, but for a few megabytes
// kept for its next graph (see linalg.cpp).
void release_product_scratch();
// Whether a product of that many rows runs on the engine's panel kernel (VecKernels::gemm_panels).
bool gemm_uses_panels(int64_t rows);
// Packs panels [p0, p1) of a product's weights into out, panel p0 first: a reference to the caller's
// callable pack(p0, p1, out), which outlives the call it is given to.
class PanelPacker {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PanelPacker>>>
  explicit PanelPacker(F& f)
      : obj_(static_cast<void*>(std::addressof(f))),
        call_([](void* o, int64_t p0, int64_t p1, float* out) { (*static_cast<F*>(o))(p0, p1, out); }) {}
  void operator()(int64_t p0, int64_t p1, float* out) const { call_(obj_, p0, p1, out); }

 private:
  void* obj_;
  void (*call_)(void*, int64_t, int64_t, float*);
};
// gemm_tiled on the panel kernel over W in its panels (pack_panel) at w: packed already, or, with
// pack, packed here, each tile's panels by the thread that multiplies them.
void gemm_packed(bool tx, const float* X, int64_t ldx, const float* w, int64_t rows, int64_t cols, int64_t K,
                 float* C, int64_t ldc, int nt, const BiasEpilogue* ep = nullptr,
                 const PanelPacker* pack = nullptr);

// The panel of `lanes` columns (at most 16) whose K values each are at rows[l] (null: zeros): value
// k of column l at out[k * lanes + l]. The layout of the attention kernels' keys and of the panel
// kernel's weights (16 lanes).
void pack_rows(float* out, int64_t K, int64_t lanes, const float* const* rows);

// The same for the columns from j0 of a matrix whose column j (of n) has its values at row_of(j),
// zero past column n. The rows row_of answers must stay valid until the panel is done.
template <class RowOf>
void pack_panel(float* out, int64_t K, int64_t lanes, int64_t j0, int64_t n, RowOf row_of) {
  const float* rows[16];
  for (int64_t l = 0; l < lanes; ++l) rows[l] = j0 + l < n ? row_of(j0 + l) : nullptr;
  pack_rows(out, K, lanes, rows);
}

// Bytes of the engine's live buffers: those marked as weights, the rest, and the most the rest ever
// held at once (for the benches' memory figures).
struct BufferTotals {
  size_t weights, other, other_peak;
  // The rooms the products and attention map on every thread (their converted weights, packed keys),
  // and the most those and the other buffers held together.
  size_t rooms, with_rooms_peak;
};
BufferTotals buffer_totals();
// Starts other_peak again from what the other buffers hold now. A buffer counts as other until it is
// marked as weights, so a model's load passes through it: reset after loading.
void reset_buffer_peak();
// Counts a room mapped (add) or given back.
void count_room_bytes(size_t bytes, bool add);

// Matrix product and attention kernels.
bool compute_mul_mat(struct ggml_tensor* dst, int n_threads);
// A product and the bias ADD that follows it (fusable_bias_add), computed together; both results are
// written, with the same values as computing the two nodes one after the other.
bool fusable_bias_add(const struct ggml_tensor* mul_mat, const struct ggml_tensor* add);
// The same followed by an activation node (GELU, its tanh and quick forms, SiLU) on the sum, or by
// an ADD of the sum and another tensor of its shape (a residual connection).
bool fusable_bias_act(const struct ggml_tensor* mul_mat, const struct ggml_tensor* add,
                      const struct ggml_tensor* act);
bool fusable_bias_residual(const struct ggml_tensor* mul_mat, const struct ggml_tensor* add,
                           const struct ggml_tensor* res);
// `third`, when set, is the activation or the residual ADD found by the two checks above.
bool compute_mul_mat_bias(struct ggml_tensor* mul_mat, struct ggml_tensor* add, struct ggml_tensor* third,
                          int n_threads);
bool compute_flash_attn(struct ggml_tensor* dst, int n_threads);
// The threads an attention node of at most four queries (a decoder step) shares its blocks of keys
// among, of n_threads: by the multiply-adds and by the bytes of keys and values it reads.
int few_query_attention_threads(struct ggml_tensor* attn, int n_threads);
// Products of few columns (a decoder step's) that read one right-hand side, such as a layer's query,
// key and value projections, each with the bias ADD after it where fusable_bias_add allows: computed
// as one job, with the values of computing them one by one. few_column_product says whether a
// product is of that kind, joins_product_group whether `next` (its sum already found fusable) may join
// the products before it.
struct GroupedProduct {
  struct ggml_tensor* mm;
  struct ggml_tensor* add;  // null: the product alone
  int mm_at, add_at;        // their places in the graph
};
constexpr int kMaxGroupedProducts = 8;
// The row kernel of an activation node that works element by element (GELU in its three forms,
// SiLU), which a product's bias epilogue can apply and the planner may compute in place; else null.
using ActFn = void (*)(const float*, float*, int64_t);
ActFn activation_of(const struct ggml_tensor* t);
// The shape alone, for the planner, before any tensor has memory.
bool few_column_shape(const struct ggml_tensor* mul_mat);
bool few_column_product(const struct ggml_tensor* mul_mat);
bool joins_product_group(const GroupedProduct* group, int count, const GroupedProduct& next);
bool compute_product_group(const GroupedProduct* group, int count, int n_threads);

// Graph internals used by the allocator and scheduler.
// Ops that only name memory (reshapes, views, permutes, transposes): nothing is computed for them.
bool is_view_op(enum ggml_op op);
// Index of the first node at or after i that is not such a view (n when there is none).
int next_computing_node(struct ggml_cgraph* graph, int i);
// The products of few columns from node i on that read its right-hand side and follow one another
// (views between compute nothing), each with the ADD after it that reads it: the candidates for one
// job, which the planner keeps apart in memory and the compute loop checks before it joins them.
int product_group_nodes(struct ggml_cgraph* graph, int i, GroupedProduct* group);
int graph_n_leafs(const struct ggml_cgraph* graph);
struct ggml_tensor* graph_leaf(const struct ggml_cgraph* graph, int i);

// The ALiBi bias slope of head h among n_head heads (1 when there is no maximum bias).
inline float alibi_slope(float max_bias, int64_t h, int64_t n_head) {
  if (max_bias <= 0.0f) return 1.0f;
  const uint32_t n_head_log2 = 1u << (uint32_t)std::floor(std::log2((double)n_head));
  const float heads = static_cast<float>(n_head_log2);  // a power of two: exact
  const float m0 = std::pow(2.0f, -max_bias / heads);
  const float m1 = std::pow(2.0f, -(max_bias / 2.0f) / heads);
  return h < (int64_t)n_head_log2 ? std::pow(m0, (float)(h + 1))
                                  : std::pow(m1, (float)(2 * (h - n_head_log2) + 1));
}

inline float param_f32(const struct ggml_tensor* t, int i) {
  float v;
  __builtin_memcpy(&v, &t->op_params[i], sizeof(v));
  return v;
}
inline void set_param_f32(struct ggml_tensor* t, int i, float v) {
  __builtin_memcpy(&t->op_params[i], &v, sizeof(v));
}

}  // namespace tensor_internal
