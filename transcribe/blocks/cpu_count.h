// The CPUs this process may use: the hardware thread count, capped by the calling thread's affinity
// mask and the cgroup CPU quota (a container limit); at least 1.
#pragma once

#include <string>

namespace transcribe::blocks {

int usable_cpus();
// Whole CPUs granted by a cgroup quota in the "<quota> <period>" form of cpu.max (rounded up); 0 for
// "max" (no limit) or text that is not a quota.
int cpu_quota_cpus(const std::string& cpu_max);

}  // namespace transcribe::blocks
