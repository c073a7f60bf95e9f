#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12 machine. Idempotent:
# packages already present are not fetched again. Needs root (or sudo) for apt-get.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # Boost 1.81's headers conflict with an installed 1.74 dev package.
  if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q "install ok installed"; then
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q libboost1.74-dev
  fi
  $sudo_cmd apt-get update -q
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# coturn is started by the tests that need it, never as a system service.
if command -v systemctl >/dev/null 2>&1; then $sudo_cmd systemctl disable --now coturn >/dev/null 2>&1 || true; fi

# Debian's nodejs comes without npm; the machine's own Node.js build may ship it.
if ! command -v npm >/dev/null 2>&1; then
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
fi

if [ -f "$here/package.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
