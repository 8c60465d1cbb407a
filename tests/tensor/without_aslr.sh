#!/usr/bin/env bash
# Runs a command with the address layout fixed, where the system lets a process ask for that:
# ThreadSanitizer's shadow memory wants it on kernels that randomise more address bits than it
# expects. Where it is refused (a container's system-call filter), the command runs as it is.
# Usage: without_aslr.sh COMMAND [ARGS...]
set -euo pipefail
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
