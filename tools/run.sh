#!/usr/bin/env bash
# Builds the runtime and runs it on the bundled demo title under Wine:
# build/run/windlemarsh.exe with build/run/game/default.xbe beside it, so the
# runtime's default folders find the title. Extra arguments go to the runtime.
# With DISPLAY set the window opens on that display; without, the run gets an
# Xvfb display of its own and writes a screenshot every second into
# build/run/shots (unless the arguments choose --shot-every themselves).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/tools/setup.sh"
cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target windlemarsh titles

run="$here/build/run"
mkdir -p "$run/game" "$run/save"
cp -f build/src/windlemarsh.exe "$run/windlemarsh.exe"
cp -f build/titles/demo.xbe "$run/game/default.xbe"
args=("$@")
# A prefix of its own, apart from the tests' harness, which a test run may be using.
h="$here/build/run-harness"
if [ -n "${DISPLAY:-}" ]; then
  "$here/tools/harness.sh" prefix "$h" >/dev/null
  rm -f "$h/display"
  timeout="${WM_RUN_TIMEOUT:-86400}"
else
  "$here/tools/harness.sh" start "$h" >/dev/null
  trap '"$here/tools/harness.sh" stop "$h" >/dev/null' EXIT
  rm -rf "$run/shots"
  shots=1
  for a in "${args[@]}"; do [ "$a" = --shot-every ] && shots=; done
  [ -n "$shots" ] && args+=(--shot-every 1)
  timeout="${WM_RUN_TIMEOUT:-120}"
fi
rc=0
(cd "$run" && WM_RUN_TIMEOUT="$timeout" "$here/tools/wine-run" "$h" ./windlemarsh.exe "${args[@]}") || rc=$?
echo "windlemarsh exited with code $rc; log: $run/windlemarsh.log"
if [ -n "${DISPLAY:-}" ]; then
  echo "the window was shown on display $DISPLAY"
else
  n=$(find "$run/shots" -name 'shot_*.bmp' 2>/dev/null | wc -l)
  echo "ran headless on its own Xvfb display; $n screenshot(s) in $run/shots"
fi
exit "$rc"
