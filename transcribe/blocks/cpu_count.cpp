// The CPUs this process may really use, for every thread count the library picks by itself.
#include "blocks/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

namespace transcribe::blocks {

int cpu_quota_cpus(const std::string& cpu_max) {
  // cgroup v2 "cpu.max": "<quota> <period>" in microseconds, or "max <period>" for no limit.
  char* end = nullptr;
  const long long quota = std::strtoll(cpu_max.c_str(), &end, 10);
  if (end == cpu_max.c_str() || quota <= 0) return 0;
  const long long period = std::strtoll(end, nullptr, 10);
  if (period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return cpus > std::numeric_limits<int>::max() ? 0 : static_cast<int>(cpus);
}

namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The tightest CPU quota on the process's cgroup and its parents (cgroup v2), or of the cgroup v1
// cpu controller, as whole CPUs; 0 when none is set or none can be read.
int cgroup_cpu_limit() {
  int best = 0;
  auto consider = [&best](int cpus) {
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
  };
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::string dir = line.substr(3);
    for (;;) {
      consider(cpu_quota_cpus(read_first_line("/sys/fs/cgroup" + dir + "/cpu.max")));
      if (dir.empty() || dir == "/") break;
      const size_t slash = dir.find_last_of('/');
      dir = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
  }
  const std::string v1_quota = read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  const std::string v1_period = read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (!v1_quota.empty() && !v1_period.empty()) consider(cpu_quota_cpus(v1_quota + " " + v1_period));
  return best;
}

}  // namespace

int usable_cpus() {
  // The CPUs this process may really use: its affinity mask, and its cgroup's CPU quota (a container
  // limit), never more than the machine has. The quota is read once; the mask can change at any time.
  static const int quota = cgroup_cpu_limit();
  unsigned h = std::thread::hardware_concurrency();
  int n = h < 1 ? 1 : static_cast<int>(h);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) n = std::min(n, allowed);
  }
  if (quota > 0) n = std::min(n, quota);
  return n;
}

}  // namespace transcribe::blocks
