/* A run's compute memory (its graphs' buffers, the products' and convolutions' rooms, the buffers a
 * run makes for its caches) is mapped when the run asks for it and given back after it, so each run
 * faults it in anew: tens of milliseconds of a dictation's wait at its stop. A caller that knows a
 * run is coming (a recording has started) holds that memory for it: from the hold on, blocks of the
 * sizes the last run under the same name asked for are mapped and faulted in (by prepare_compute_
 * memory, on a thread the caller chooses, at low priority), the run takes them instead of fresh
 * memory, and what it gives back is kept for the next run of the hold, until the hold is released.
 * Nothing is held without a hold.
 */
#ifndef PRAVIK_TENSOR_MEMORY_H
#define PRAVIK_TENSOR_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace tensor {

// Starts holding a run's compute memory under `name` (the model a coming run uses); a hold under
// another name is released first. Returns at once: the mapping is prepare_compute_memory's work.
void hold_compute_memory(const char* name);

// Maps and faults in, on the calling thread, the blocks the last run under the hold's name asked for,
// in the order it asked for them; stops early when the hold is released. Returns the bytes prepared.
size_t prepare_compute_memory();

// Ends the hold: what was prepared or given back is unmapped, and the sizes the hold's runs asked
// for are kept (sizes only) for the next hold under the same name. Without a hold, nothing happens.
void release_compute_memory();

struct ComputeMemoryStats {
  uint64_t fresh_maps = 0;      // blocks mapped from the system when a run asked (since the start)
  uint64_t prepared_taken = 0;  // blocks a run took from those prepared before it asked
  uint64_t reused_taken = 0;    // blocks a run took from those given back earlier in the hold
  size_t ready_bytes = 0;       // bytes held now, mapped and ready for a run
  size_t planned_bytes = 0;     // bytes the current hold's preparation maps in all
  bool held = false;
};
ComputeMemoryStats compute_memory_stats();

}  // namespace tensor

#endif
