// The device registry, the CPU device and backend, host buffers, context allocation, the graph
// allocator and the scheduler. There is one registry ("CPU") with one device; every buffer is host
// memory. The graph allocator gives each tensor of a graph its place in one buffer, reusing the room
// of intermediates once their last reader has run, while inputs, outputs and tensors nothing in the
// graph reads keep theirs until the next allocation.
#include <cpuid.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "context_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-metal.h"
#include "internal.h"

using namespace tensor_internal;

constexpr size_t kBufferAlign = 64;

struct ggml_backend_buffer_type {
  const char* name;
};

struct ggml_backend_buffer {
  ggml_backend_buffer_type* buft;
  void* base;
  size_t size;
  bool owns;
  enum ggml_backend_buffer_usage usage;
  size_t mapped = 0;  // bytes of base taken by take_block (0: from the heap)
  BlockKind kind = BlockKind::buffer;
};

struct ggml_backend_reg {
  const char* name;
};

struct ggml_backend_device {
  ggml_backend_reg* reg;
};

struct ggml_threadpool {
  ggml_threadpool_params params;
  bool paused;
};

struct ggml_backend {
  ggml_guid guid;
  ggml_backend_device* device;
  int n_threads;
  ggml_threadpool* threadpool;
  ggml_abort_callback abort_callback;
  void* abort_data;
};

namespace {

ggml_backend_buffer_type g_cpu_buft{"CPU"};
ggml_backend_reg g_cpu_reg{"CPU"};
ggml_backend_device g_cpu_device{&g_cpu_reg};
const ggml_guid kCpuGuid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                            0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

// Bytes of the buffers the engine allocated and has not freed, those marked as weights apart from
// the rest (graph activations, caches), with the most the rest ever held: what a run needs beside its
// model, for the benches.
struct BufferBytes {
  std::atomic<size_t> weights{0}, other{0}, other_peak{0}, rooms{0}, with_rooms_peak{0};
};
BufferBytes g_buffer_bytes;

void raise_peak(std::atomic<size_t>& peak, size_t now) {
  size_t was = peak.load();
  while (now > was && !peak.compare_exchange_weak(was, now)) {
  }
}

void count_buffer(const ggml_backend_buffer* b, bool add) {
  if (!b->owns) return;
  std::atomic<size_t>& n =
      b->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS ? g_buffer_bytes.weights : g_buffer_bytes.other;
  if (!add) {
    n.fetch_sub(b->size);
    return;
  }
  const size_t now = n.fetch_add(b->size) + b->size;
  if (&n == &g_buffer_bytes.other) {
    raise_peak(g_buffer_bytes.other_peak, now);
    raise_peak(g_buffer_bytes.with_rooms_peak, now + g_buffer_bytes.rooms.load());
  }
}

// The CPUs this process may run on (its affinity mask), never more than the machine has.
int hardware_threads() {
  const unsigned h = std::thread::hardware_concurrency();
  int n = h == 0 ? 1 : (int)h;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) n = std::min(n, CPU_COUNT(&set));
  return n;
}

const std::string& cpu_description() {
  static const std::string desc = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("model name", 0) == 0) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(v.begin());
          if (!v.empty()) return v;
        }
      }
    }
    return std::string("CPU");
  }();
  return desc;
}

// Memory for a buffer. Large ones (weights, caches) start on a 2 MiB boundary and ask for huge
// pages: a decoder step streams every weight once, and on 4 KiB pages the hardware prefetcher stops
// at each page boundary and every page costs a translation miss. Where the kernel gives no huge
// pages the advice is ignored and the memory is the same. The advice covers the buffer's own pages
// only, so the part of a huge page past its end stays in small pages and never becomes resident
// (rounded up to whole huge pages, each buffer held up to 2 MiB it never used). A graph's buffer
// (compute set) is a run's compute memory instead, in small pages (see map_room). From
// kMappedBytes on the memory is a block of compute_memory.cpp's (mapped, or held for a coming run);
// *mapped says how many bytes, 0 for the heap.
void* alloc_buffer_memory(size_t size, size_t* mapped, BlockKind* kind, bool compute) {
  *mapped = 0;
  if (size < kMappedBytes)
    return std::aligned_alloc(kBufferAlign, align_up(std::max<size_t>(size, 1), kBufferAlign));
  *kind = compute ? BlockKind::room : size >= (size_t{4} << 20) ? BlockKind::huge_buffer : BlockKind::buffer;
  const size_t bytes = align_up(size, 4096);
  void* p = take_block(bytes, *kind);
  if (p) *mapped = bytes;
  return p;
}

// The C library maps blocks from 128 KiB on, but raises that threshold to the size of each mapped
// block freed, up to 32 MiB; from then on blocks below it come from the heap and stay resident once
// freed. A run's many blocks of a few hundred kilobytes (a vocabulary's scores, a layer's rows) then
// left tens of megabytes behind (a Whisper small model's run peaked 75 MB higher). Fixing the
// threshold, once for the process when a model's backend is first made, keeps the mapping of large
// blocks and gives them back when freed.
void settle_heap_mapping() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kHeapMappingBytes); });
}

void free_buffer_memory(ggml_backend_buffer* buf) {
  if (buf->mapped && buf->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
    unmap_block(buf->base, buf->mapped);
  } else if (buf->mapped) {
    give_block(buf->base, buf->mapped, buf->kind);
  } else {
    std::free(buf->base);
  }
}

ggml_backend_buffer* new_buffer(size_t size, bool compute = false) {
  ggml_backend_buffer* buf = new (std::nothrow) ggml_backend_buffer();
  if (!buf) {
    set_error("buffer allocation: out of memory");
    return nullptr;
  }
  buf->base = alloc_buffer_memory(size, &buf->mapped, &buf->kind, compute);
  if (!buf->base) {
    set_error("buffer allocation: cannot allocate %zu bytes", size);
    delete buf;
    return nullptr;
  }
  buf->buft = &g_cpu_buft;
  buf->size = size;
  buf->owns = true;
  buf->usage = GGML_BACKEND_BUFFER_USAGE_ANY;
  count_buffer(buf, true);
  return buf;
}

bool tensor_range_ok(const ggml_tensor* t, size_t offset, size_t size, const char* what) {
  if (!t) {
    set_error("%s: NULL tensor", what);
    return false;
  }
  if (!t->data) {
    set_error("%s: tensor \"%s\" has no data (it was never allocated)", what, t->name);
    return false;
  }
  const size_t n = ggml_nbytes(t);
  if (offset > n || size > n - offset) {
    set_error("%s: range %zu+%zu is past the %zu bytes of tensor \"%s\"", what, offset, size, n, t->name);
    return false;
  }
  return true;
}

int backend_threads(const ggml_backend* b) {
  if (!b) return 1;
  if (b->threadpool) return std::max(1, b->threadpool->params.n_threads);
  return std::max(1, b->n_threads);
}

// ---- graph allocation ----

// Offsets for tensors in one arena, with first-fit reuse of freed blocks.
class ArenaPlanner {
 public:
  size_t alloc(size_t size) {
    size = align_up(std::max<size_t>(size, 1), kBufferAlign);
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].size >= size && (best == free_.size() || free_[i].size < free_[best].size)) best = i;
    }
    if (best != free_.size()) {
      const size_t off = free_[best].offset;
      free_[best].offset += size;
      free_[best].size -= size;
      if (free_[best].size == 0) free_.erase(free_.begin() + (long)best);
      return off;
    }
    // Grow from the top, merging with a free block that ends there.
    if (!free_.empty() && free_.back().offset + free_.back().size == top_) {
      const size_t off = free_.back().offset;
      free_.pop_back();
      top_ = off + size;
      peak_ = std::max(peak_, top_);
      return off;
    }
    const size_t off = top_;
    top_ += size;
    peak_ = std::max(peak_, top_);
    return off;
  }

  void release(size_t offset, size_t size) {
    size = align_up(std::max<size_t>(size, 1), kBufferAlign);
    Block b{offset, size};
    auto it = std::lower_bound(free_.begin(), free_.end(), b,
                               [](const Block& x, const Block& y) { return x.offset < y.offset; });
    it = free_.insert(it, b);
    // Coalesce with neighbours.
    if (it + 1 != free_.end() && it->offset + it->size == (it + 1)->offset) {
      it->size += (it + 1)->size;
      free_.erase(it + 1);
    }
    if (it != free_.begin() && (it - 1)->offset + (it - 1)->size == it->offset) {
      (it - 1)->size += it->size;
      free_.erase(it);
    }
  }

  size_t peak() const { return peak_; }

 private:
  struct Block {
    size_t offset, size;
  };
  std::vector<Block> free_;
  size_t top_ = 0;
  size_t peak_ = 0;
};

bool is_view(const ggml_tensor* t) {
  return t->view_src != nullptr;
}

struct GraphPlan {
  std::vector<ggml_tensor*> tensors;  // tensors given a place
  std::vector<size_t> offsets;
  size_t size = 0;
};

bool reads(const ggml_tensor* node, const ggml_tensor* t) {
  for (int s = 0; s < GGML_MAX_SRC; ++s)
    if (node->src[s] == t) return true;
  return false;
}

// `owner` tags the tensors an allocator placed before (in ggml_tensor::extra), so a graph allocated
// again is placed anew even when the buffer behind its old places has been replaced.
bool plan_graph(ggml_cgraph* graph, const void* owner, GraphPlan* plan) {
  auto needs = [&](const ggml_tensor* t) {
    return !is_view(t) && !ggml_is_empty(t) && (t->data == nullptr || t->extra == owner);
  };
  const int n_nodes = ggml_graph_n_nodes(graph);
  const int n_leafs = graph_n_leafs(graph);
  std::unordered_map<const ggml_tensor*, int> last_use;
  std::unordered_map<const ggml_tensor*, bool> consumed;
  last_use.reserve((size_t)(n_nodes + n_leafs) * 2);
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    for (int s = 0; s < GGML_MAX_SRC; ++s) {
      const ggml_tensor* src = node->src[s];
      if (!src) continue;
      consumed[src] = true;
      last_use[src->view_src ? src->view_src : src] = i;
    }
    if (node->view_src) {
      consumed[node->view_src] = true;
      last_use[node->view_src] = i;
    }
  }
  // A view read later keeps its source alive: extend each source's life to its views' last reads.
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->view_src) {
      auto it = last_use.find(node);
      if (it != last_use.end()) {
        int& lu = last_use[node->view_src];
        lu = std::max(lu, it->second);
      }
    }
  }
  // Keeps t (a view: its source) alive at least to node `until`.
  auto keep_until = [&](const ggml_tensor* t, int until) {
    int& lu = last_use[t->view_src ? t->view_src : t];
    lu = std::max(lu, until);
  };
  // A product and the one or two nodes after it that each read the one before (its bias, activation
  // or residual) are computed as one pass, whose later results are written while the product's
  // operands are still being read: those operands stay alive to the end of the chain, so that no
  // result of it is placed over them and the chain can run as one.
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->op != GGML_OP_MUL_MAT) continue;
    // As the compute loop does, views in between are stepped over.
    int end = i;
    for (int links = 0; links < 2; ++links) {
      const int j = next_computing_node(graph, end + 1);
      if (j >= n_nodes || !reads(ggml_graph_node(graph, j), ggml_graph_node(graph, end))) break;
      end = j;
    }
    for (int s = 0; s < 2 && end > i; ++s)
      if (node->src[s]) keep_until(node->src[s], end);
  }
  // A convolution (or a GLU's sigmoid) and the nodes after it that each read the one before run as
  // one pass (run_conv_chain) that writes its last result while the operands of all its nodes are
  // read (the first node's, and a later step's per-channel values): those stay alive to the chain's
  // end as well. Reads through a view (a reshape, a transpose) count.
  const auto reads_through_views = [](const ggml_tensor* node, const ggml_tensor* t) {
    for (int s = 0; s < GGML_MAX_SRC; ++s)
      if (node->src[s] && (node->src[s] == t || node->src[s]->view_src == t)) return true;
    return false;
  };
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    // Only where the chain pays for the longer lives: the few-taps convolution over a spectrogram
    // (whose input is small), a 1-D depthwise convolution and a GLU (a block's frames).
    const ggml_tensor* k = node->src[0];
    const bool starts = (node->op == GGML_OP_CONV_2D && k && k->ne[0] * k->ne[1] * k->ne[2] <= 16) ||
                        (node->op == GGML_OP_CONV_2D_DW_DIRECT && node->ne[1] == 1) ||
                        (node->op == GGML_OP_UNARY && node->op_params[0] == GGML_UNARY_OP_SIGMOID);
    if (!starts) continue;
    constexpr int kMaxLinks = 8;
    const ggml_tensor* chain[kMaxLinks + 1] = {node};
    int end = i, links = 0;
    for (; links < kMaxLinks; ++links) {
      const int j = next_computing_node(graph, end + 1);
      if (j >= n_nodes || !reads_through_views(ggml_graph_node(graph, j), ggml_graph_node(graph, end))) break;
      end = j;
      chain[links + 1] = ggml_graph_node(graph, j);
    }
    if (end == i) continue;
    // The results inside the chain are never stored, so only what comes from outside it is kept.
    const auto in_chain = [&](const ggml_tensor* t) {
      const ggml_tensor* base = t->view_src ? t->view_src : t;
      return std::find(chain, chain + links + 1, base) != chain + links + 1;
    };
    for (int c = 0; c <= links; ++c)
      for (int s = 0; s < GGML_MAX_SRC; ++s)
        if (const ggml_tensor* src = chain[c]->src[s]; src && !in_chain(src)) keep_until(src, end);
  }
  // Products of few columns that read one input run as one job (product_group_nodes): what each of
  // them reads and writes stays alive to the end of the group, so that no result of it is placed over
  // the room of another product's operands or results (nor, below, given one in place).
  std::unordered_map<const ggml_tensor*, bool> grouped;
  for (int i = 0; i < n_nodes; ++i) {
    GroupedProduct group[kMaxGroupedProducts];
    const int count = few_column_shape(ggml_graph_node(graph, i)) ? product_group_nodes(graph, i, group) : 0;
    if (count < 2) continue;
    const GroupedProduct& tail = group[count - 1];
    const int end = tail.add ? tail.add_at : tail.mm_at;
    for (int j = 0; j < count; ++j) {
      const GroupedProduct& g = group[j];
      const ggml_tensor* bias = g.add ? g.add->src[1] : nullptr;
      const ggml_tensor* touched[] = {g.mm, g.mm->src[0], g.mm->src[1], g.add, bias};
      for (const ggml_tensor* t : touched)
        if (t) {
          keep_until(t, end);
          grouped[t] = true;
        }
    }
    i = end;
  }
  std::unordered_map<const ggml_tensor*, size_t> offset_of;
  ArenaPlanner arena;
  auto place = [&](ggml_tensor* t) {
    const size_t off = arena.alloc(ggml_nbytes(t));
    offset_of[t] = off;
    plan->tensors.push_back(t);
    plan->offsets.push_back(off);
  };
  for (int i = 0; i < n_leafs; ++i) {
    ggml_tensor* leaf = graph_leaf(graph, i);
    if (needs(leaf)) place(leaf);
  }
  // Outputs, inputs and results nothing reads keep their place; for a view that means its source's.
  std::unordered_map<const ggml_tensor*, bool> keep;
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if ((node->flags & (GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_INPUT)) || !consumed.count(node)) {
      keep[node] = true;
      if (node->view_src) keep[node->view_src] = true;
    }
  }
  // Tensors freed after each node.
  std::vector<std::vector<ggml_tensor*>> frees((size_t)n_nodes);
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (!needs(node) || keep.count(node)) continue;
    auto it = last_use.find(node);
    const int lu = it == last_use.end() ? i : std::max(i, it->second);
    frees[(size_t)lu].push_back(node);
  }
  // An element-wise node whose first operand dies with it takes that operand's room (a product's
  // bias, its activation, a residual): each element is read, then written, by one thread, and the
  // results of a layer are written to memory once instead of once a node.
  std::unordered_map<const ggml_tensor*, bool> handed_on;
  auto in_place_source = [&](const ggml_tensor* node, int i) -> ggml_tensor* {
    const bool elementwise =
        node->op == GGML_OP_ADD || node->op == GGML_OP_MUL || activation_of(node) != nullptr;
    ggml_tensor* src = node->src[0];
    if (!elementwise || !src || !offset_of.count(src) || is_view(src) || keep.count(src) ||
        handed_on.count(src) || grouped.count(src) || grouped.count(node))
      return nullptr;
    auto lu = last_use.find(src);
    if (lu == last_use.end() || lu->second != i || src->type != node->type ||
        !ggml_are_same_shape(src, node) || !ggml_is_contiguous(src) || !ggml_is_contiguous(node))
      return nullptr;
    // Another operand that is a view of it would be read at other places than those written.
    for (int s = 1; s < GGML_MAX_SRC; ++s)
      if (node->src[s] && node->src[s] != src && node->src[s]->view_src == src) return nullptr;
    return src;
  };
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (needs(node)) {
      if (ggml_tensor* src = in_place_source(node, i)) {
        handed_on[src] = true;
        offset_of[node] = offset_of[src];
        plan->tensors.push_back(node);
        plan->offsets.push_back(offset_of[src]);
      } else {
        place(node);
      }
    }
    for (ggml_tensor* t : frees[(size_t)i])
      if (!handed_on.count(t)) arena.release(offset_of[t], ggml_nbytes(t));
  }
  plan->size = arena.peak();
  return true;
}

void apply_plan(ggml_cgraph* graph, const GraphPlan& plan, ggml_backend_buffer* buffer, void* owner) {
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    plan.tensors[i]->data = (char*)buffer->base + plan.offsets[i];
    plan.tensors[i]->buffer = buffer;
    plan.tensors[i]->extra = owner;
  }
  auto init_view = [&](ggml_tensor* t) {
    if (t->view_src && t->view_src->data && (t->data == nullptr || t->view_src->extra == owner)) {
      t->data = (char*)t->view_src->data + t->view_offs;
      t->buffer = t->view_src->buffer;
    }
  };
  for (int i = 0; i < graph_n_leafs(graph); ++i) init_view(graph_leaf(graph, i));
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    init_view(node);
    for (int s = 0; s < GGML_MAX_SRC; ++s) {
      if (node->src[s]) init_view(node->src[s]);
    }
  }
}

// Makes sure *buffer holds at least size bytes (a larger one replaces it).
bool ensure_buffer(ggml_backend_buffer** buffer, size_t size) {
  if (*buffer && (*buffer)->size >= size) return true;
  ggml_backend_buffer* nb = new_buffer(size, /*compute=*/true);
  if (!nb) return false;
  nb->usage = GGML_BACKEND_BUFFER_USAGE_COMPUTE;
  ggml_backend_buffer_free(*buffer);
  *buffer = nb;
  return true;
}

}  // namespace

namespace tensor_internal {

BufferTotals buffer_totals() {
  return {g_buffer_bytes.weights.load(), g_buffer_bytes.other.load(), g_buffer_bytes.other_peak.load(),
          g_buffer_bytes.rooms.load(), g_buffer_bytes.with_rooms_peak.load()};
}

void count_room_bytes(size_t bytes, bool add) {
  if (!add) {
    g_buffer_bytes.rooms.fetch_sub(bytes);
    return;
  }
  const size_t now = g_buffer_bytes.rooms.fetch_add(bytes) + bytes;
  raise_peak(g_buffer_bytes.with_rooms_peak, now + g_buffer_bytes.other.load());
}

void reset_buffer_peak() {
  g_buffer_bytes.other_peak.store(g_buffer_bytes.other.load());
  g_buffer_bytes.with_rooms_peak.store(g_buffer_bytes.other.load() + g_buffer_bytes.rooms.load());
}

}  // namespace tensor_internal

struct ggml_gallocr {
  ggml_backend_buffer* buffer = nullptr;
};

struct ggml_backend_sched {
  std::vector<ggml_backend*> backends;
  size_t graph_size = 0;
  ggml_backend_buffer* buffer = nullptr;
  ggml_cgraph* allocated = nullptr;
  ggml_backend_sched_eval_callback eval_callback = nullptr;
  void* eval_data = nullptr;
};

extern "C" {

// ---- buffer types and buffers ----

const char* ggml_backend_buft_name(ggml_backend_buffer_type_t buft) {
  return buft ? buft->name : "NONE";
}

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
  if (!buft) {
    set_error("ggml_backend_buft_alloc_buffer: no buffer type");
    return nullptr;
  }
  return new_buffer(size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
  return buft ? kBufferAlign : 0;
}
size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
  return buft ? SIZE_MAX : 0;
}
size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor* tensor) {
  return buft ? ggml_nbytes(tensor) : 0;
}
bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
  return buft != nullptr;
}
ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft) {
  return buft ? &g_cpu_device : nullptr;
}

const char* ggml_backend_buffer_name(ggml_backend_buffer_t buffer) {
  return buffer ? buffer->buft->name : "NONE";
}

void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
  if (!buffer) return;
  count_buffer(buffer, false);
  if (buffer->owns) free_buffer_memory(buffer);
  delete buffer;
}

void* ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
  return buffer ? buffer->base : nullptr;
}
size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
  return buffer ? buffer->size : 0;
}

enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor) {
  if (!buffer || !tensor) return GGML_STATUS_FAILED;
  if (tensor->view_src) return ggml_backend_view_init(tensor);
  return GGML_STATUS_SUCCESS;
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
  return buffer ? kBufferAlign : 0;
}
size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
  return buffer ? SIZE_MAX : 0;
}
size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor* tensor) {
  return buffer ? ggml_nbytes(tensor) : 0;
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
  if (buffer && buffer->base) std::memset(buffer->base, value, buffer->size);
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
  return buffer != nullptr;
}

void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
  if (!buffer) return;
  count_buffer(buffer, false);
  buffer->usage = usage;
  count_buffer(buffer, true);
  // Weights stay for the model's life: never part of what a hold prepares for a run.
  if (usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS && buffer->mapped) forget_block(buffer->base);
}

enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer) {
  return buffer ? buffer->usage : GGML_BACKEND_BUFFER_USAGE_ANY;
}

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) {
  return buffer ? buffer->buft : nullptr;
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
  (void)buffer;
}

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) {
  return &g_cpu_buft;
}

ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void* ptr, size_t size) {
  if (!ptr) {
    set_error("ggml_backend_cpu_buffer_from_ptr: NULL memory");
    return nullptr;
  }
  ggml_backend_buffer* buf = new (std::nothrow) ggml_backend_buffer();
  if (!buf) return nullptr;
  buf->buft = &g_cpu_buft;
  buf->base = ptr;
  buf->size = size;
  buf->owns = false;
  buf->usage = GGML_BACKEND_BUFFER_USAGE_ANY;
  return buf;
}

enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor,
                                           void* addr) {
  if (!buffer || !tensor || !addr) return GGML_STATUS_FAILED;
  const char* base = (const char*)buffer->base;
  if ((const char*)addr < base || (const char*)addr + ggml_nbytes(tensor) > base + buffer->size) {
    set_error("ggml_backend_tensor_alloc: tensor \"%s\" does not fit in the buffer at that address",
              tensor->name);
    return GGML_STATUS_FAILED;
  }
  tensor->buffer = buffer;
  tensor->data = addr;
  return GGML_STATUS_SUCCESS;
}

enum ggml_status ggml_backend_view_init(struct ggml_tensor* tensor) {
  if (!tensor || !tensor->view_src || !tensor->view_src->data) {
    set_error("ggml_backend_view_init: the view's source has no data");
    return GGML_STATUS_FAILED;
  }
  tensor->buffer = tensor->view_src->buffer;
  tensor->data = (char*)tensor->view_src->data + tensor->view_offs;
  return GGML_STATUS_SUCCESS;
}

// ---- tensor data ----

void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
  if (size == 0) return;
  if (!tensor_range_ok(tensor, offset, size, "ggml_backend_tensor_set") || !data) return;
  std::memcpy((char*)tensor->data + offset, data, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data, size_t offset, size_t size) {
  if (size == 0) return;
  if (!tensor_range_ok(tensor, offset, size, "ggml_backend_tensor_get") || !data) return;
  std::memcpy(data, (const char*)tensor->data + offset, size);
}

void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor* tensor, const void* data,
                                   size_t offset, size_t size) {
  (void)backend;
  ggml_backend_tensor_set(tensor, data, offset, size);
}

void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor* tensor, void* data,
                                   size_t offset, size_t size) {
  (void)backend;
  ggml_backend_tensor_get(tensor, data, offset, size);
}

void ggml_backend_tensor_memset(struct ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
  if (size == 0) return;
  if (!tensor_range_ok(tensor, offset, size, "ggml_backend_tensor_memset")) return;
  std::memset((char*)tensor->data + offset, value, size);
}

void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst) {
  if (!src || !dst) {
    set_error("ggml_backend_tensor_copy: NULL tensor");
    return;
  }
  if (src == dst) return;
  if (!ggml_are_same_shape(src, dst) || src->type != dst->type || !ggml_are_same_stride(src, dst)) {
    set_error("ggml_backend_tensor_copy: \"%s\" and \"%s\" differ in shape, type or layout", src->name,
              dst->name);
    return;
  }
  const size_t n = ggml_nbytes(src);
  if (!tensor_range_ok(src, 0, n, "ggml_backend_tensor_copy") ||
      !tensor_range_ok(dst, 0, n, "ggml_backend_tensor_copy"))
    return;
  std::memmove(dst->data, src->data, n);
}

// ---- allocation of a context's tensors ----

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context* ctx,
                                                               ggml_backend_buffer_type_t buft) {
  if (!ctx || !buft) {
    set_error("ggml_backend_alloc_ctx_tensors: no context or buffer type");
    return nullptr;
  }
  size_t total = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    if (t->data || t->view_src) continue;
    const size_t n = align_up(ggml_nbytes(t), kBufferAlign);
    if (total + n < total) {
      set_error("ggml_backend_alloc_ctx_tensors: the tensors' total size overflows");
      return nullptr;
    }
    total += n;
  }
  if (total == 0) {
    log_message(GGML_LOG_LEVEL_DEBUG, "ggml_backend_alloc_ctx_tensors: every tensor already has data\n");
    return nullptr;
  }
  ggml_backend_buffer* buf = new_buffer(total);
  if (!buf) return nullptr;
  size_t off = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    if (t->data || t->view_src) continue;
    t->data = (char*)buf->base + off;
    t->buffer = buf;
    off += align_up(ggml_nbytes(t), kBufferAlign);
  }
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    if (t->view_src && !t->data && t->view_src->data) ggml_backend_view_init(t);
  }
  return buf;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context* ctx, ggml_backend_t backend) {
  if (!backend) {
    set_error("ggml_backend_alloc_ctx_tensors: no backend");
    return nullptr;
  }
  return ggml_backend_alloc_ctx_tensors_from_buft(ctx, &g_cpu_buft);
}

// ---- graph allocator ----

ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) {
  if (!buft) return nullptr;
  return new (std::nothrow) ggml_gallocr();
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
  if (!galloc) return;
  ggml_backend_buffer_free(galloc->buffer);
  delete galloc;
}

bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph* graph) {
  if (!galloc || !graph || ggml_graph_failed(graph)) {
    set_error("ggml_gallocr_reserve: no allocator or a failed graph");
    return false;
  }
  try {
    GraphPlan plan;
    plan_graph(graph, galloc, &plan);
    return ensure_buffer(&galloc->buffer, plan.size);
  } catch (const std::bad_alloc&) {
    set_error("ggml_gallocr_reserve: out of memory while planning the graph");
    return false;
  }
}

bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph* graph) {
  if (!galloc || !graph || ggml_graph_failed(graph)) {
    set_error("ggml_gallocr_alloc_graph: no allocator or a failed graph");
    return false;
  }
  try {
    GraphPlan plan;
    plan_graph(graph, galloc, &plan);
    if (!ensure_buffer(&galloc->buffer, plan.size)) return false;
    apply_plan(graph, plan, galloc->buffer, galloc);
  } catch (const std::bad_alloc&) {
    set_error("ggml_gallocr_alloc_graph: out of memory while planning the graph");
    return false;
  }
  return true;
}

size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
  return galloc && buffer_id == 0 && galloc->buffer ? galloc->buffer->size : 0;
}

// ---- backends ----

ggml_guid_t ggml_backend_guid(ggml_backend_t backend) {
  return backend ? &backend->guid : nullptr;
}

const char* ggml_backend_name(ggml_backend_t backend) {
  return backend ? "CPU" : "NULL";
}

void ggml_backend_free(ggml_backend_t backend) {
  delete backend;
}

ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
  return backend ? &g_cpu_buft : nullptr;
}

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
  if (!backend) {
    set_error("ggml_backend_alloc_buffer: no backend");
    return nullptr;
  }
  return new_buffer(size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
  return backend ? kBufferAlign : 0;
}
size_t ggml_backend_get_max_size(ggml_backend_t backend) {
  return backend ? SIZE_MAX : 0;
}

void ggml_backend_synchronize(ggml_backend_t backend) {
  (void)backend;
}

enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
  if (!backend) {
    set_error("ggml_backend_graph_compute: no backend");
    return GGML_STATUS_FAILED;
  }
  ComputeParams p{backend_threads(backend), backend->abort_callback, backend->abort_data, nullptr, nullptr};
  return graph_compute(cgraph, p);
}

enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
  return ggml_backend_graph_compute(backend, cgraph);
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op) {
  return backend && ggml_backend_dev_supports_op(&g_cpu_device, op);
}

bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
  return backend && buft == &g_cpu_buft;
}

bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor* op) {
  (void)backend;
  (void)op;
  return false;
}

ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend) {
  return backend ? backend->device : nullptr;
}

void ggml_backend_set_n_threads(ggml_backend_t backend, int n_threads) {
  ggml_backend_cpu_set_n_threads(backend, n_threads);
}

bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2,
                                        struct ggml_cgraph* graph, void* callback, void* user_data) {
  (void)backend1;
  (void)backend2;
  (void)graph;
  (void)callback;
  (void)user_data;
  set_error("ggml_backend_compare_graph_backend: not supported by this engine");
  return false;
}

// ---- devices ----

const char* ggml_backend_dev_name(ggml_backend_dev_t device) {
  return device ? "CPU" : nullptr;
}

const char* ggml_backend_dev_description(ggml_backend_dev_t device) {
  return device ? cpu_description().c_str() : nullptr;
}

void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t* free, size_t* total) {
  size_t f = 0, t = 0;
  if (device) {
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long avail = sysconf(_SC_AVPHYS_PAGES);
    if (page > 0 && pages > 0) t = (size_t)page * (size_t)pages;
    if (page > 0 && avail > 0) f = (size_t)page * (size_t)avail;
  }
  if (free) *free = f;
  if (total) *total = t;
}

enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) {
  (void)device;
  return GGML_BACKEND_DEVICE_TYPE_CPU;
}

void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props* props) {
  if (!props) return;
  std::memset(props, 0, sizeof(*props));
  if (!device) return;
  props->name = ggml_backend_dev_name(device);
  props->description = ggml_backend_dev_description(device);
  ggml_backend_dev_memory(device, &props->memory_free, &props->memory_total);
  props->type = GGML_BACKEND_DEVICE_TYPE_CPU;
  props->device_id = nullptr;
  props->caps.async = false;
  props->caps.host_buffer = false;
  props->caps.buffer_from_host_ptr = true;
  props->caps.events = false;
}

ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device) {
  return device ? device->reg : nullptr;
}

ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char* params) {
  (void)params;
  if (!device) {
    set_error("ggml_backend_dev_init: no device");
    return nullptr;
  }
  return ggml_backend_cpu_init();
}

ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device) {
  return device ? &g_cpu_buft : nullptr;
}

ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device) {
  (void)device;
  return nullptr;
}

ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                            size_t max_tensor_size) {
  (void)max_tensor_size;
  if (!device) return nullptr;
  return ggml_backend_cpu_buffer_from_ptr(ptr, size);
}

bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor* op) {
  if (!device || !op) return false;
  switch (op->op) {
    case GGML_OP_ACC:
    case GGML_OP_COUNT_EQUAL:
    case GGML_OP_REPEAT_BACK:
    case GGML_OP_SILU_BACK:
    case GGML_OP_RMS_NORM_BACK:
    case GGML_OP_MUL_MAT_ID:
    case GGML_OP_OUT_PROD:
    case GGML_OP_SET:
    case GGML_OP_GET_ROWS_BACK:
    case GGML_OP_DIAG:
    case GGML_OP_DIAG_MASK_ZERO:
    case GGML_OP_SOFT_MAX_BACK:
    case GGML_OP_ROPE_BACK:
    case GGML_OP_CONV_TRANSPOSE_1D:
    case GGML_OP_IM2COL_BACK:
    case GGML_OP_CONV_2D_DW:
    case GGML_OP_CONV_TRANSPOSE_2D:
    case GGML_OP_POOL_1D:
    case GGML_OP_POOL_2D:
    case GGML_OP_POOL_2D_BACK:
    case GGML_OP_UPSCALE:
    case GGML_OP_PAD_REFLECT_1D:
    case GGML_OP_ROLL:
    case GGML_OP_ARANGE:
    case GGML_OP_TIMESTEP_EMBEDDING:
    case GGML_OP_ARGSORT:
    case GGML_OP_FLASH_ATTN_BACK:
    case GGML_OP_SSM_CONV:
    case GGML_OP_SSM_SCAN:
    case GGML_OP_WIN_PART:
    case GGML_OP_WIN_UNPART:
    case GGML_OP_GET_REL_POS:
    case GGML_OP_ADD_REL_POS:
    case GGML_OP_RWKV_WKV6:
    case GGML_OP_GATED_LINEAR_ATTN:
    case GGML_OP_RWKV_WKV7:
    case GGML_OP_MAP_CUSTOM1:
    case GGML_OP_MAP_CUSTOM2:
    case GGML_OP_MAP_CUSTOM3:
    case GGML_OP_CUSTOM:
    case GGML_OP_CROSS_ENTROPY_LOSS:
    case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
    case GGML_OP_OPT_STEP_ADAMW:
      return false;
    default:
      return true;
  }
}

bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft) {
  return device && buft == &g_cpu_buft;
}

bool ggml_backend_dev_offload_op(ggml_backend_dev_t device, const struct ggml_tensor* op) {
  (void)device;
  (void)op;
  return false;
}

// ---- registries ----

const char* ggml_backend_reg_name(ggml_backend_reg_t reg) {
  return reg ? reg->name : nullptr;
}
size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg) {
  return reg ? 1 : 0;
}

ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index) {
  if (!reg || index != 0) {
    set_error("ggml_backend_reg_dev_get: index %zu out of range", index);
    return nullptr;
  }
  return &g_cpu_device;
}

static ggml_backend_buffer_type_t* cpu_extra_bufts(ggml_backend_dev_t device) {
  (void)device;
  static ggml_backend_buffer_type_t none[1] = {nullptr};
  return none;
}

static struct ggml_backend_feature* cpu_features(ggml_backend_reg_t reg) {
  (void)reg;
  static ggml_backend_feature features[4] = {
      {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  static std::once_flag once;
  std::call_once(once, [] {
    int n = 0;
    if (ggml_cpu_has_avx2()) features[n++] = {"AVX2", "1"};
    if (ggml_cpu_has_f16c()) features[n++] = {"F16C", "1"};
    if (ggml_cpu_has_fma()) features[n++] = {"FMA", "1"};
  });
  return features;
}

void* ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char* name) {
  if (!reg || !name) return nullptr;
  if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) return (void*)&ggml_backend_cpu_set_n_threads;
  if (std::strcmp(name, "ggml_backend_cpu_set_threadpool") == 0)
    return (void*)&ggml_backend_cpu_set_threadpool;
  if (std::strcmp(name, "ggml_threadpool_new") == 0) return (void*)&ggml_threadpool_new;
  if (std::strcmp(name, "ggml_threadpool_free") == 0) return (void*)&ggml_threadpool_free;
  if (std::strcmp(name, "ggml_backend_dev_get_extra_bufts") == 0) return (void*)&cpu_extra_bufts;
  if (std::strcmp(name, "ggml_backend_get_features") == 0) return (void*)&cpu_features;
  return nullptr;
}

void ggml_backend_register(ggml_backend_reg_t reg) {
  if (reg && reg != &g_cpu_reg)
    log_message(GGML_LOG_LEVEL_WARN, "ggml_backend_register: only the CPU registry exists\n");
}

void ggml_backend_device_register(ggml_backend_dev_t device) {
  if (device && device != &g_cpu_device)
    log_message(GGML_LOG_LEVEL_WARN, "ggml_backend_device_register: ignored\n");
}

size_t ggml_backend_reg_count(void) {
  return 1;
}

ggml_backend_reg_t ggml_backend_reg_get(size_t index) {
  if (index != 0) {
    set_error("ggml_backend_reg_get: index %zu out of range", index);
    return nullptr;
  }
  return &g_cpu_reg;
}

ggml_backend_reg_t ggml_backend_reg_by_name(const char* name) {
  return name && strcasecmp(name, "CPU") == 0 ? &g_cpu_reg : nullptr;
}

size_t ggml_backend_dev_count(void) {
  return 1;
}

ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
  if (index != 0) {
    set_error("ggml_backend_dev_get: index %zu out of range", index);
    return nullptr;
  }
  return &g_cpu_device;
}

ggml_backend_dev_t ggml_backend_dev_by_name(const char* name) {
  return name && strcasecmp(name, "CPU") == 0 ? &g_cpu_device : nullptr;
}

ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type) {
  return type == GGML_BACKEND_DEVICE_TYPE_CPU ? &g_cpu_device : nullptr;
}

ggml_backend_t ggml_backend_init_by_name(const char* name, const char* params) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_name(name);
  if (!dev) {
    set_error("ggml_backend_init_by_name: no device named \"%s\"", name ? name : "(null)");
    return nullptr;
  }
  return ggml_backend_dev_init(dev, params);
}

ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
  if (!dev) return nullptr;
  return ggml_backend_dev_init(dev, params);
}

ggml_backend_t ggml_backend_init_best(void) {
  return ggml_backend_cpu_init();
}

ggml_backend_reg_t ggml_backend_load(const char* path) {
  set_error("ggml_backend_load: dynamic backends are not supported (%s)", path ? path : "(null)");
  return nullptr;
}
void ggml_backend_unload(ggml_backend_reg_t reg) {
  (void)reg;
}
void ggml_backend_load_all(void) {}
void ggml_backend_load_all_from_path(const char* dir_path) {
  (void)dir_path;
}

// ---- scheduler ----

ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts,
                                            int n_backends, size_t graph_size, bool parallel,
                                            bool op_offload) {
  (void)bufts;
  (void)parallel;
  (void)op_offload;
  if (!backends || n_backends < 1) {
    set_error("ggml_backend_sched_new: no backends");
    return nullptr;
  }
  ggml_backend_sched* sched = new (std::nothrow) ggml_backend_sched();
  if (!sched) return nullptr;
  for (int i = 0; i < n_backends; ++i) {
    if (!backends[i]) {
      set_error("ggml_backend_sched_new: backend %d is NULL", i);
      delete sched;
      return nullptr;
    }
    sched->backends.push_back(backends[i]);
  }
  sched->graph_size = graph_size;
  return sched;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
  if (!sched) return;
  ggml_backend_buffer_free(sched->buffer);
  delete sched;
}

bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph* measure_graph) {
  if (!sched || !measure_graph) {
    set_error("ggml_backend_sched_reserve: no scheduler or graph");
    return false;
  }
  if (ggml_graph_failed(measure_graph)) {
    set_error("ggml_backend_sched_reserve: the graph is marked failed");
    return false;
  }
  try {
    GraphPlan plan;
    plan_graph(measure_graph, sched, &plan);
    return ensure_buffer(&sched->buffer, plan.size);
  } catch (const std::bad_alloc&) {
    set_error("ggml_backend_sched_reserve: out of memory while planning the graph");
    return false;
  }
}

int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched) {
  return sched ? (int)sched->backends.size() : 0;
}

ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int i) {
  if (!sched || i < 0 || i >= (int)sched->backends.size()) return nullptr;
  return sched->backends[(size_t)i];
}

int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) {
  return sched ? 1 : 0;
}
int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) {
  return sched ? 1 : 0;
}

size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
  if (!sched || !sched->buffer || sched->backends.empty() || backend != sched->backends.back()) return 0;
  return sched->buffer->size;
}

void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node,
                                           ggml_backend_t backend) {
  (void)sched;
  (void)node;
  (void)backend;
}

ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node) {
  if (!sched || !node || sched->backends.empty()) return nullptr;
  return sched->backends.back();
}

bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
  if (!sched || !graph) {
    set_error("ggml_backend_sched_alloc_graph: no scheduler or graph");
    return false;
  }
  if (ggml_graph_failed(graph)) {
    set_error("ggml_backend_sched_alloc_graph: the graph is marked failed (an operation building it failed)");
    return false;
  }
  if (sched->graph_size > 0 && (size_t)ggml_graph_n_nodes(graph) > sched->graph_size * 2) {
    log_message(GGML_LOG_LEVEL_WARN,
                "ggml_backend_sched_alloc_graph: graph of %d nodes exceeds the planned %zu\n",
                ggml_graph_n_nodes(graph), sched->graph_size);
  }
  try {
    GraphPlan plan;
    plan_graph(graph, sched, &plan);
    if (!ensure_buffer(&sched->buffer, plan.size)) return false;
    apply_plan(graph, plan, sched->buffer, sched);
  } catch (const std::bad_alloc&) {
    set_error("ggml_backend_sched_alloc_graph: out of memory while planning the graph");
    return false;
  }
  sched->allocated = graph;
  return true;
}

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
  if (!sched || !graph) {
    set_error("ggml_backend_sched_graph_compute: no scheduler or graph");
    return GGML_STATUS_FAILED;
  }
  if (ggml_graph_failed(graph)) {
    set_error(
        "ggml_backend_sched_graph_compute: the graph is marked failed (an operation building it failed)");
    return GGML_STATUS_FAILED;
  }
  if (sched->allocated != graph && !ggml_backend_sched_alloc_graph(sched, graph))
    return GGML_STATUS_ALLOC_FAILED;
  ggml_backend* cpu = sched->backends.back();
  for (ggml_backend* b : sched->backends) {
    if (ggml_backend_is_cpu(b)) {
      cpu = b;
      break;
    }
  }
  ComputeParams p{backend_threads(cpu), cpu->abort_callback, cpu->abort_data, sched->eval_callback,
                  sched->eval_data};
  return graph_compute(graph, p);
}

enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched,
                                                        struct ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(sched, graph);
}

void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
  (void)sched;
}

void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
  if (sched) sched->allocated = nullptr;
}

void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched,
                                          ggml_backend_sched_eval_callback callback, void* user_data) {
  if (!sched) return;
  sched->eval_callback = callback;
  sched->eval_data = user_data;
}

// ---- CPU backend, thread pools, direct compute ----

ggml_backend_t ggml_backend_cpu_init(void) {
  settle_heap_mapping();
  ggml_backend* b = new (std::nothrow) ggml_backend();
  if (!b) {
    set_error("ggml_backend_cpu_init: out of memory");
    return nullptr;
  }
  std::memcpy(b->guid, kCpuGuid, sizeof(ggml_guid));
  b->device = &g_cpu_device;
  b->n_threads = std::min(GGML_DEFAULT_N_THREADS, hardware_threads());
  b->threadpool = nullptr;
  b->abort_callback = nullptr;
  b->abort_data = nullptr;
  return b;
}

bool ggml_backend_is_cpu(ggml_backend_t backend) {
  return backend && std::memcmp(backend->guid, kCpuGuid, sizeof(ggml_guid)) == 0;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
  if (!backend_cpu) return;
  backend_cpu->n_threads = n_threads < 1 ? hardware_threads() : std::min(n_threads, GGML_MAX_N_THREADS);
}

void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool) {
  if (!backend_cpu) return;
  backend_cpu->threadpool = threadpool;
}

void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback,
                                         void* abort_callback_data) {
  if (!backend_cpu) return;
  backend_cpu->abort_callback = abort_callback;
  backend_cpu->abort_data = abort_callback_data;
}

ggml_backend_reg_t ggml_backend_cpu_reg(void) {
  return &g_cpu_reg;
}

struct ggml_threadpool_params ggml_threadpool_params_default(int n_threads) {
  ggml_threadpool_params p;
  ggml_threadpool_params_init(&p, n_threads);
  return p;
}

void ggml_threadpool_params_init(struct ggml_threadpool_params* p, int n_threads) {
  if (!p) return;
  std::memset(p, 0, sizeof(*p));
  p->n_threads = n_threads;
  p->prio = GGML_SCHED_PRIO_NORMAL;
  p->poll = 50;
  p->strict_cpu = false;
  p->paused = false;
}

bool ggml_threadpool_params_match(const struct ggml_threadpool_params* p0,
                                  const struct ggml_threadpool_params* p1) {
  if (!p0 || !p1) return false;
  return p0->n_threads == p1->n_threads && p0->prio == p1->prio && p0->poll == p1->poll &&
         p0->strict_cpu == p1->strict_cpu && std::memcmp(p0->cpumask, p1->cpumask, sizeof(p0->cpumask)) == 0;
}

struct ggml_threadpool* ggml_threadpool_new(struct ggml_threadpool_params* params) {
  if (!params || params->n_threads < 1 || params->n_threads > GGML_MAX_N_THREADS) {
    set_error("ggml_threadpool_new: invalid thread count %d", params ? params->n_threads : 0);
    return nullptr;
  }
  ggml_threadpool* tp = new (std::nothrow) ggml_threadpool();
  if (!tp) return nullptr;
  tp->params = *params;
  tp->paused = params->paused;
  return tp;
}

void ggml_threadpool_free(struct ggml_threadpool* threadpool) {
  delete threadpool;
}

int ggml_threadpool_get_n_threads(struct ggml_threadpool* threadpool) {
  return threadpool ? threadpool->params.n_threads : 0;
}

void ggml_threadpool_pause(struct ggml_threadpool* threadpool) {
  if (threadpool) threadpool->paused = true;
}

void ggml_threadpool_resume(struct ggml_threadpool* threadpool) {
  if (threadpool) threadpool->paused = false;
}

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads,
                                  struct ggml_threadpool* threadpool) {
  (void)cgraph;
  ggml_cplan plan;
  std::memset(&plan, 0, sizeof(plan));
  plan.n_threads =
      threadpool ? threadpool->params.n_threads : (n_threads < 1 ? GGML_DEFAULT_N_THREADS : n_threads);
  plan.threadpool = threadpool;
  return plan;
}

enum ggml_status ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan) {
  ComputeParams p{cplan ? std::max(1, cplan->n_threads) : 1, cplan ? cplan->abort_callback : nullptr,
                  cplan ? cplan->abort_callback_data : nullptr, nullptr, nullptr};
  return graph_compute(cgraph, p);
}

enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph,
                                             int n_threads) {
  (void)ctx;
  ggml_cplan plan = ggml_graph_plan(cgraph, n_threads, nullptr);
  return ggml_graph_compute(cgraph, &plan);
}

int ggml_cpu_has_sse3(void) {
  return __builtin_cpu_supports("sse3");
}
int ggml_cpu_has_avx(void) {
  return __builtin_cpu_supports("avx");
}
int ggml_cpu_has_avx2(void) {
  return __builtin_cpu_supports("avx2");
}
// From CPUID leaf 1 (ECX bit 29): clang 14 does not know "f16c" as a feature name.
int ggml_cpu_has_f16c(void) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) ? 1 : 0;
}
int ggml_cpu_has_fma(void) {
  return __builtin_cpu_supports("fma");
}
int ggml_cpu_has_avx512(void) {
  return __builtin_cpu_supports("avx512f");
}
int ggml_cpu_has_neon(void) {
  return 0;
}
int ggml_cpu_has_arm_fma(void) {
  return 0;
}

void ggml_cpu_init(void) {}

// ---- Metal: never present here ----

bool ggml_backend_is_metal(ggml_backend_t backend) {
  (void)backend;
  return false;
}

bool ggml_backend_metal_supports_family(ggml_backend_t backend, int family) {
  (void)backend;
  (void)family;
  return false;
}

ggml_backend_t ggml_backend_metal_init(void) {
  return nullptr;
}
ggml_backend_reg_t ggml_backend_metal_reg(void) {
  return nullptr;
}

}  // extern "C"

namespace tensor_internal {

void* map_block(size_t bytes, size_t align, bool huge) {
  // Mapped with room to start on a multiple of align; the pages before and after are given back.
  const size_t extra = align > 4096 ? align : 0;
  if (bytes > SIZE_MAX - extra) return nullptr;
  void* raw = mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* start = (char*)raw;
  if (extra) {
    char* aligned = (char*)(((uintptr_t)raw + align - 1) & ~(uintptr_t)(align - 1));
    if (aligned > start) munmap(start, (size_t)(aligned - start));
    char* end = aligned + bytes;
    const size_t tail = (size_t)((char*)raw + bytes + extra - end);
    if (tail) munmap(end, tail);
    start = aligned;
  }
#ifdef MADV_HUGEPAGE
  if (huge) madvise(start, bytes, MADV_HUGEPAGE);
#else
  (void)huge;
#endif
  return start;
}

void unmap_block(void* p, size_t bytes) {
  if (p) munmap(p, bytes);
}

}  // namespace tensor_internal
