#!/bin/sh
# Runs a test program inside a new user and network namespace whose only interface is loopback.
# Exits 77 (skipped) when this machine does not allow such namespaces.
set -u
if ! command -v ip >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
  echo "unprivileged network namespaces are not available here"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
