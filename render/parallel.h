// Splitting per-row picture work across the machine's cores: one process-wide set of worker
// threads, started on first use, shared by every caller (the preview's compositor, the export, the
// tests), so a frame does not pay for starting threads.
#pragma once

#include <functional>

namespace pravik::render {

// Runs body(first, last) over [0, n) in about equal runs of rows, one per core, and returns when all
// are done. The calling thread takes a share itself, so calls may nest and never wait on a busy
// pool. Small jobs (fewer than min_rows rows per run) stay on the calling thread.
void parallel_rows(int n, const std::function<void(int first, int last)>& body, int min_rows = 32);

// The number of runs parallel_rows uses at most (the cores, at least 1).
int parallel_width();

}  // namespace pravik::render
