#!/usr/bin/env bash
# Compiles the Windows side for x86_64-w64-mingw32 so it cannot rot unseen: every *_win.cpp must
# compile, and so must every portable source whose dependencies exist as headers for mingw. A portable
# source that needs a library without a mingw build (OpenSSL, GStreamer, curl, X11, ...) is listed as
# skipped; any other error fails the check.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null; then echo "mingw-check: $cxx not installed" >&2; exit 1; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Only header-only libraries are offered to mingw: a folder of links, not the native include tree.
mkdir -p "$work/include"
for h in boost nlohmann fmt; do ln -s "/usr/include/$h" "$work/include/$h"; done
flags=(-std=c++20 -c -O0 -w -DFMT_HEADER_ONLY -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE
       -I "$root/src" -I "$work/include")
native_only='fatal error: (openssl|gst|glib|curl|X11|libyuv|wels|argon2|nice|webkit|gtk|linux|sys/)[^:]*: No such file'
export cxx work root native_only
export flags_str="${flags[*]}"
check_one() {
  src="$1"; rel="${src#$root/}"; tag="$(echo "$rel" | tr '/' '_')"
  read -r -a f <<<"$flags_str"
  if "$cxx" "${f[@]}" "$src" -o "$work/$tag.o" 2>"$work/$tag.err"; then
    echo "ok $rel" >"$work/$tag.res"
  elif [[ "$src" != *_win.cpp ]] && grep -Eq "$native_only" "$work/$tag.err"; then
    echo "skip $rel" >"$work/$tag.res"
  else
    { echo "fail $rel"; head -n 30 "$work/$tag.err"; } >"$work/$tag.res"
  fi
  rm -f "$work/$tag.o"
}
export -f check_one
find "$root/src" -name '*.cpp' ! -name '*_linux.cpp' -print0 | sort -z |
  xargs -0 -n1 -P "$(nproc)" bash -c 'check_one "$0"'
compiled=$(cat "$work"/*.res | grep -c '^ok ' || true)
skipped=$(cat "$work"/*.res | grep -c '^skip ' || true)
failed=$(cat "$work"/*.res | grep -c '^fail ' || true)
grep -h '^skip ' "$work"/*.res | sed 's/^skip /skipped (needs a native-only library): /' || true
for r in "$work"/*.res; do grep -q '^fail ' "$r" && sed '1s/^fail /FAILED: /' "$r"; done
echo "mingw-check: $compiled compiled, $skipped skipped, $failed failed"
[ "$failed" -eq 0 ]
