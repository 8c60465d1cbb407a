// The first steps of every run, before any window or store exists: the tensor library's GPU
// residency switch, portable mode, and the log targets.
#pragma once

namespace pravik::logging {

// Sets or clears GGML_METAL_NO_RESIDENCY from VAKRO_METAL_RESIDENCY (only exactly "1" opts in).
void apply_metal_residency_switch();

// Settles portable mode, builds the console filter from the environment (warning on a bad value),
// and installs the console and file targets. In a headless run the console is standard error.
void prepare_process_logging(bool headless);

}  // namespace pravik::logging
