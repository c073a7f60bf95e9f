#!/usr/bin/env bash
# Builds and runs the Windows halves' test program under wine.
#   run.sh build SOURCE_DIR WORK_DIR TABLES  mingw-w64 build of the program into WORK_DIR/mingw, with
#                                            the Unicode tables the agent's build generated
#   run.sh prefix WORK_DIR                   a fresh, initialised wine prefix WORK_DIR/prefix-template
#   run.sh test WORK_DIR NAME GTEST_FILTER   the cases matching the filter in a prefix of their own
#   run.sh test-display WORK_DIR NAME FILTER the same on a private Xvfb, for cases that open windows
#   run.sh test-serial WORK_DIR NAME FILTER  the same with socat pty pairs as COM5-COM6 and COM8-COM9
# Each test runs in its own copy of the template prefix with its own wineserver, which it stops, and a
# display test on an Xvfb of its own, which it stops too: windows never meet another test's, and
# injected input moves only that display's pointer.
set -euo pipefail

wine_dir=/usr/lib/wine
wine="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"
export WINEDEBUG=-all
# No Mono or Gecko (their install prompt would wait for a person), no display but a test's own.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Screen of the display tests: wide enough for the toast (376 pixels from the right) and the banner.
display_screen=1024x768x24

need() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || { echo "run.sh: $1 is not installed (tools/setup.sh installs it)" >&2; exit 1; }; }

# wine takes only an absolute prefix.
absolute() { mkdir -p "$1" && (cd "$1" && pwd); }

# Starts a private Xvfb, sets xvfb_pid and DISPLAY. Files under the prefix STEM keep its number and
# log. The number is drawn at random from a wide range (Xvfb writes it to the descriptor once it
# accepts clients): the lowest free one, Xvfb's own pick, is the one another test's server has just
# freed, and whatever of that test still opened the name would reach this test's windows.
start_display() {
  need Xvfb
  local number="$1.display" pick
  rm -f "$number"
  pick=$(( (RANDOM * 32768 + RANDOM) % 59000 + 1000 ))
  while [ -e "/tmp/.X$pick-lock" ] || [ -e "/tmp/.X11-unix/X$pick" ]; do pick=$(( (RANDOM * 32768 + RANDOM) % 59000 + 1000 )); done
  Xvfb ":$pick" -displayfd 3 -screen 0 "$display_screen" -nolisten tcp -noreset 3>"$number" 2>"$1.log" &
  xvfb_pid=$!
  for _ in $(seq 200); do
    if grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null; then
      export DISPLAY=":$(cat "$number")"
      return
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "run.sh: Xvfb did not start:" >&2
  cat "$1.log" >&2
  exit 1
}

# Starts two socat pty pairs (a port and its board's end each) and maps them as COM5-COM6 and COM8-COM9
# in the prefix's registry, which wine reads when its server starts: the tests probe only these, never
# a port of this machine. Sets socat_pids.
map_serial_ports() {
  need socat
  local prefix="$1" dir="$1/serial-ports" pair link
  mkdir -p "$dir"
  for pair in "5 6" "8 9"; do
    set -- $pair
    socat "pty,raw,echo=0,link=$dir/com$1" "pty,raw,echo=0,link=$dir/com$2" &
    socat_pids+=($!)
  done
  for link in 5 6 8 9; do
    for _ in $(seq 200); do [ -e "$dir/com$link" ] && break; sleep 0.05; done
    [ -e "$dir/com$link" ] || { echo "run.sh: socat made no pty for COM$link" >&2; exit 1; }
  done
  {
    printf '\n[Software\\\\Wine\\\\Ports] %s\n' "$(date +%s)"
    for link in 5 6 8 9; do printf '"COM%s"="%s"\n' "$link" "$dir/com$link"; done
  } >>"$prefix/system.reg"
}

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
    # wineserver keeps its socket folder (wine-*) in TMPDIR, and it stays after the server: in the
    # work folder, not the system's temporary folder.
    export TMPDIR="$work/tmp-prefix"
    mkdir -p "$TMPDIR"
    trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
    "$wine" wineboot --init
    # No window manager runs on a test's Xvfb: unmanaged windows, or every destroyed window waits 2 s
    # for a manager's answer.
    "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
    # Until every process of the first start (and so the prefix's set-up) has ended.
    "$wineserver" -w
    ;;
  test|test-display|test-serial)
    mode="$1"; work="$(absolute "$2")"; name="$3"; filter="$4"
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
    # The server's socket folder (see the prefix step) goes with the prefix.
    export TMPDIR="$prefix/tmp"
    mkdir -p "$TMPDIR"
    xvfb_pid=""
    socat_pids=()
    # The wineserver first: it holds the display's last clients.
    stop() {
      "$wineserver" -k >/dev/null 2>&1 || true
      [ -z "${stopped_note:-}" ] || : >"$stopped_note"
      if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
      for pid in "${socat_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    }
    trap stop EXIT
    # A kill at the time limit runs no trap, and the persistent wineserver is no child of this
    # script: a watcher outside its process tree ends that server once the script is gone.
    # stop() leaves a note that it ran, so the watcher leaves alone a server that the next run of
    # this group has started in the same prefix meanwhile.
    stopped_note="$work/prefix-$name.stopped-$$"
    setsid -f bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      if [ -e "$4" ]; then rm -f "$4"; else WINEPREFIX="$2" "$3" -k; fi' \
      watch-wineserver "$$" "$prefix" "$wineserver" "$stopped_note" </dev/null >/dev/null 2>&1
    if [ "$mode" = test-display ]; then start_display "$work/xvfb-$name"; fi
    if [ "$mode" = test-serial ]; then map_serial_ports "$prefix"; fi
    # One server for the program and the processes it starts, stopped whatever happens.
    "$wineserver" -p
    "$wine" "$work/mingw/vca_wine_tests.exe" --gtest_filter="$filter" --gtest_color=no
    ;;
  *)
    echo "usage: run.sh build SOURCE_DIR WORK_DIR TABLES | prefix WORK_DIR | test|test-display|test-serial WORK_DIR NAME FILTER" >&2
    exit 2
    ;;
esac
