#!/usr/bin/env bash
# Builds and runs the Windows halves' test program under wine.
#   run.sh build SOURCE_DIR WORK_DIR TABLES  mingw-w64 build of the program into WORK_DIR/mingw, with
#                                            the Unicode tables the agent's build generated
#   run.sh prefix WORK_DIR                   a fresh, initialised wine prefix WORK_DIR/prefix-template
#   run.sh test WORK_DIR NAME GTEST_FILTER   the cases matching the filter in a prefix of their own
# Each test runs in its own copy of the template prefix with its own wineserver, which it stops.
set -euo pipefail

wine_dir=/usr/lib/wine
wine="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"
export WINEDEBUG=-all
# No Mono or Gecko (their install prompt would wait for a person), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

need() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || { echo "run.sh: $1 is not installed (tools/setup.sh installs it)" >&2; exit 1; }; }

# wine takes only an absolute prefix.
absolute() { mkdir -p "$1" && (cd "$1" && pwd); }

case "$1" in
  build)
    source_dir="$2"; work="$3"; tables="$4"
    need x86_64-w64-mingw32-g++-posix
    launcher=()
    if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
    cmake -S "$source_dir/tests/wine/program" -B "$work/mingw" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/tests/wine/mingw-toolchain.cmake" -DVCA_SOURCE_DIR="$source_dir" \
      -DVCA_UNICODE_TABLES="$tables" \
      "${launcher[@]}" >/dev/null
    # Two jobs: the CI machine has two cores and other tests run beside this one.
    cmake --build "$work/mingw" -- -j2
    ;;
  prefix)
    work="$(absolute "$2")"
    need "$wine"
    prefix="$work/prefix-template"
    rm -rf "$prefix"
    export WINEPREFIX="$prefix"
    trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
    "$wine" wineboot --init
    # Until every process of the first start (and so the prefix's set-up) has ended.
    "$wineserver" -w
    ;;
  test)
    work="$(absolute "$2")"; name="$3"; filter="$4"
    need "$wine"
    prefix="$work/prefix-$name"
    rm -rf "$prefix"
    # The template's 700 MB of DLLs are only read: hard links. Everything else (the registry, which
    # wineserver rewrites in place) is a copy of its own.
    template="$work/prefix-template"
    cp -al "$template" "$prefix"
    find "$prefix" -type f ! -path "$prefix/drive_c/windows/system32/*" ! -path "$prefix/drive_c/windows/syswow64/*" \
      ! -path "$prefix/drive_c/windows/winsxs/*" -print0 |
      while IFS= read -r -d '' file; do cp -p --remove-destination "$template/${file#"$prefix"/}" "$file"; done
    export WINEPREFIX="$prefix"
    # One server for the program and the processes it starts, stopped whatever happens.
    "$wineserver" -p
    trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
    "$wine" "$work/mingw/vca_wine_tests.exe" --gtest_filter="$filter" --gtest_color=no
    ;;
  *)
    echo "usage: run.sh build SOURCE_DIR WORK_DIR TABLES | prefix WORK_DIR | test WORK_DIR NAME FILTER" >&2
    exit 2
    ;;
esac
