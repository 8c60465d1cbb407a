// Compute graphs: creation inside a context, the dependency-ordered expansion from an output tensor,
// and the node and leaf queries. A graph that was given a NULL tensor or ran out of room is marked
// failed, so computing it reports an error instead of running a partial graph.
#include <cstring>
#include <new>
#include <vector>

#include "context_impl.h"
#include "internal.h"

using namespace tensor_internal;

namespace {

size_t hash_size_for(size_t size) {
  size_t n = 16;
  while (n < size * 2 + 1) n <<= 1;
  return n;
}

size_t hash_slot(const ggml_cgraph* g, const ggml_tensor* t) {
  size_t h = (size_t)(uintptr_t)t;
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  size_t i = h & (g->hash_size - 1);
  while (g->hash_keys[i] && g->hash_keys[i] != t) i = (i + 1) & (g->hash_size - 1);
  return i;
}

bool graph_contains(const ggml_cgraph* g, const ggml_tensor* t) {
  return g->hash_keys[hash_slot(g, t)] == t;
}

// Inserts t; false when it was already there.
bool graph_insert(ggml_cgraph* g, ggml_tensor* t) {
  const size_t i = hash_slot(g, t);
  if (g->hash_keys[i] == t) return false;
  g->hash_keys[i] = t;
  return true;
}

size_t graph_bytes(size_t size) {
  const size_t hs = hash_size_for(size);
  return sizeof(ggml_cgraph) + (2 * size + hs) * sizeof(ggml_tensor*);
}

void mark_failed(ggml_cgraph* g, const char* fmt, const char* detail) {
  g->failed = true;
  set_error(fmt, detail);
}

}  // namespace

namespace tensor_internal {

int graph_n_leafs(const ggml_cgraph* graph) {
  return graph ? graph->n_leafs : 0;
}

ggml_tensor* graph_leaf(const ggml_cgraph* graph, int i) {
  return graph && i >= 0 && i < graph->n_leafs ? graph->leafs[i] : nullptr;
}

}  // namespace tensor_internal

extern "C" {

size_t ggml_graph_overhead_custom(size_t size, bool grads) {
  (void)grads;
  return sizeof(ggml_object) + GGML_MEM_ALIGN + graph_bytes(size) + GGML_MEM_ALIGN;
}

size_t ggml_graph_overhead(void) {
  return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph* ggml_new_graph_custom(struct ggml_context* ctx, size_t size, bool grads) {
  (void)grads;
  if (!ctx) {
    set_error("ggml_new_graph_custom: no context");
    return nullptr;
  }
  if (size == 0 || size > (1u << 26)) {
    set_error("ggml_new_graph_custom: invalid graph size %zu", size);
    return nullptr;
  }
  char* mem = (char*)context_alloc(ctx, graph_bytes(size), GGML_OBJECT_TYPE_GRAPH, "ggml_new_graph_custom");
  if (!mem) return nullptr;
  ggml_cgraph* g = (ggml_cgraph*)mem;
  ggml_tensor** ptrs = (ggml_tensor**)(mem + sizeof(ggml_cgraph));
  g->size = (int)size;
  g->n_nodes = 0;
  g->n_leafs = 0;
  g->nodes = ptrs;
  g->leafs = ptrs + size;
  g->hash_size = hash_size_for(size);
  g->hash_keys = ptrs + 2 * size;
  g->failed = false;
  g->owned_arrays = false;
  return g;
}

struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx) {
  return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph* ggml_graph_view(struct ggml_cgraph* cgraph, int i0, int i1) {
  (void)cgraph;
  (void)i0;
  (void)i1;
  set_error("ggml_graph_view: not supported by this engine");
  return nullptr;
}

void ggml_graph_cpy(struct ggml_cgraph* src, struct ggml_cgraph* dst) {
  if (!src || !dst) return;
  if (dst->size < src->n_nodes || dst->size < src->n_leafs) {
    mark_failed(dst, "ggml_graph_cpy: the destination graph is too small%s", "");
    return;
  }
  ggml_graph_clear(dst);
  for (int i = 0; i < src->n_leafs; ++i) {
    dst->leafs[i] = src->leafs[i];
    graph_insert(dst, src->leafs[i]);
  }
  for (int i = 0; i < src->n_nodes; ++i) {
    dst->nodes[i] = src->nodes[i];
    graph_insert(dst, src->nodes[i]);
  }
  dst->n_leafs = src->n_leafs;
  dst->n_nodes = src->n_nodes;
  dst->failed = src->failed;
}

void ggml_graph_reset(struct ggml_cgraph* cgraph) {
  (void)cgraph;
}

void ggml_graph_clear(struct ggml_cgraph* cgraph) {
  if (!cgraph) return;
  cgraph->n_nodes = 0;
  cgraph->n_leafs = 0;
  cgraph->failed = false;
  std::memset(cgraph->hash_keys, 0, cgraph->hash_size * sizeof(ggml_tensor*));
}

static void expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);

void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
  try {
    expand(cgraph, tensor);
  } catch (const std::bad_alloc&) {
    if (cgraph) mark_failed(cgraph, "ggml_build_forward_expand: out of memory%s", "");
  }
}

static void expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
  if (!cgraph) {
    set_error("ggml_build_forward_expand: no graph");
    return;
  }
  if (!tensor) {
    mark_failed(cgraph, "ggml_build_forward_expand: the tensor is NULL (an operation building it failed)%s",
                "");
    return;
  }
  if (graph_contains(cgraph, tensor)) return;
  // Iterative post-order walk: sources first, in source order (graphs can be deep).
  struct Frame {
    ggml_tensor* t;
    int next_src;
  };
  std::vector<Frame> stack;
  stack.push_back({tensor, 0});
  graph_insert(cgraph, tensor);
  while (!stack.empty()) {
    Frame& f = stack.back();
    ggml_tensor* t = f.t;
    // A view depends on the tensor whose data it shares, even when it has no src of its own.
    ggml_tensor* deps[GGML_MAX_SRC + 1];
    int n_deps = 0;
    for (int i = 0; i < GGML_MAX_SRC; ++i) deps[n_deps++] = t->src[i];
    deps[n_deps++] = t->view_src;
    bool pushed = false;
    while (f.next_src < n_deps) {
      ggml_tensor* s = deps[f.next_src++];
      if (!s || graph_contains(cgraph, s)) continue;
      graph_insert(cgraph, s);
      stack.push_back({s, 0});
      pushed = true;
      break;
    }
    if (pushed) continue;
    stack.pop_back();
    if (t->op == GGML_OP_NONE && !(t->flags & GGML_TENSOR_FLAG_PARAM)) {
      if (cgraph->n_leafs >= cgraph->size) {
        mark_failed(cgraph, "ggml_build_forward_expand: the graph has no room for more leafs (%s)", t->name);
        return;
      }
      cgraph->leafs[cgraph->n_leafs++] = t;
    } else {
      if (cgraph->n_nodes >= cgraph->size) {
        mark_failed(
            cgraph,
            "ggml_build_forward_expand: the graph has no room for more nodes at \"%s\" (make it larger with "
            "ggml_new_graph_custom)",
            t->name);
        return;
      }
      cgraph->nodes[cgraph->n_nodes++] = t;
    }
  }
}

bool ggml_graph_failed(const struct ggml_cgraph* cgraph) {
  return !cgraph || cgraph->failed;
}

int ggml_graph_size(struct ggml_cgraph* cgraph) {
  return cgraph ? cgraph->size : 0;
}
int ggml_graph_n_nodes(struct ggml_cgraph* cgraph) {
  return cgraph ? cgraph->n_nodes : 0;
}

struct ggml_tensor* ggml_graph_node(struct ggml_cgraph* cgraph, int i) {
  if (!cgraph) return nullptr;
  if (i < 0) i += cgraph->n_nodes;
  if (i < 0 || i >= cgraph->n_nodes) {
    set_error("ggml_graph_node: index %d out of range (%d nodes)", i, cgraph->n_nodes);
    return nullptr;
  }
  return cgraph->nodes[i];
}

struct ggml_tensor** ggml_graph_nodes(struct ggml_cgraph* cgraph) {
  return cgraph ? cgraph->nodes : nullptr;
}

void ggml_graph_add_node(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
  if (!cgraph) return;
  if (!tensor) {
    mark_failed(cgraph, "ggml_graph_add_node: the tensor is NULL%s", "");
    return;
  }
  if (cgraph->n_nodes >= cgraph->size) {
    mark_failed(cgraph, "ggml_graph_add_node: the graph is full at \"%s\"", tensor->name);
    return;
  }
  cgraph->nodes[cgraph->n_nodes++] = tensor;
  graph_insert(cgraph, tensor);
}

struct ggml_tensor* ggml_graph_get_tensor(const struct ggml_cgraph* cgraph, const char* name) {
  if (!cgraph || !name) return nullptr;
  for (int i = 0; i < cgraph->n_leafs; ++i) {
    if (std::strcmp(cgraph->leafs[i]->name, name) == 0) return cgraph->leafs[i];
  }
  for (int i = 0; i < cgraph->n_nodes; ++i) {
    if (std::strcmp(cgraph->nodes[i]->name, name) == 0) return cgraph->nodes[i];
  }
  return nullptr;
}

void ggml_graph_print(const struct ggml_cgraph* cgraph) {
  if (!cgraph) return;
  log_message(GGML_LOG_LEVEL_INFO, "graph: %d nodes, %d leafs%s\n", cgraph->n_nodes, cgraph->n_leafs,
              cgraph->failed ? " (failed)" : "");
  for (int i = 0; i < cgraph->n_nodes; ++i) {
    const ggml_tensor* t = cgraph->nodes[i];
    log_message(GGML_LOG_LEVEL_INFO, " - %3d: [%5lld, %5lld, %5lld, %5lld] %16s %s\n", i, (long long)t->ne[0],
                (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3], ggml_op_desc(t), t->name);
  }
}

}  // extern "C"
