#!/usr/bin/env python3
"""Runs a command and prints its resident peak, split at the peak into the pages of files mapped
(the program's code and its libraries') and anonymous memory (the heap, thread stacks, the engine's
buffers), as key=value lines in kB.

The peak is the kernel's own (the rusage of the process once it ends) or the highest sample; the split comes from
/proc/PID/smaps_rollup, read every millisecond or so and kept from the sample of highest resident
size, so it may be taken slightly before the peak.
Usage: peak_split.py COMMAND [ARG ...]   (the command's output is discarded)"""
import os
import subprocess
import sys
import time


def rollup(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
    except OSError:  # the process ended between two samples
        return None
    return fields


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    best = {}
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        sample = rollup(child.pid)
        if sample and sample.get("Rss", 0) > best.get("Rss", 0):
            best = sample
        time.sleep(0.001)
    code = os.waitstatus_to_exitcode(status)
    rss = best.get("Rss", 0)
    anon = best.get("Anonymous", 0)
    print(f"status={code}")
    # The kernel's high-water mark is updated lazily, so a sample can lie a little above it.
    print(f"peak={max(usage.ru_maxrss, rss)}")
    print(f"sampled={rss}")
    print(f"file_pages={rss - anon}")
    print(f"anonymous={anon}")


if __name__ == "__main__":
    main()
