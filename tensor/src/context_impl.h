// Layouts of contexts and graphs, private to the tensor engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"

struct ggml_object {
  size_t offs;  // of the payload, from the start of the arena
  size_t size;
  struct ggml_object* next;
  enum ggml_object_type type;
};

struct ggml_context {
  char* mem = nullptr;
  size_t mem_size = 0;
  size_t used = 0;
  bool owns_mem = false;
  bool no_alloc = false;
  int n_tensors = 0;
  ggml_object* objects_begin = nullptr;
  ggml_object* objects_end = nullptr;
};

struct ggml_cgraph {
  int size;     // capacity of nodes and leafs
  int n_nodes;  // tensors computed (op != NONE), in dependency order
  int n_leafs;  // tensors read but not computed
  struct ggml_tensor** nodes;
  struct ggml_tensor** leafs;
  size_t hash_size;
  struct ggml_tensor** hash_keys;  // open addressing set of every tensor in the graph
  bool failed;
  bool owned_arrays;  // true for views made by ggml_graph_view (arrays shared with the parent)
};

namespace tensor_internal {

void* context_alloc(struct ggml_context* ctx, size_t size, enum ggml_object_type type, const char* what);

// Creates a tensor record; with view_src set, the tensor is a view of view_src's data at view_offs.
struct ggml_tensor* new_tensor_impl(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                    const int64_t* ne, struct ggml_tensor* view_src, size_t view_offs,
                                    const char* what);

}  // namespace tensor_internal
