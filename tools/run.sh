#!/usr/bin/env bash
# Builds the runtime and runs it on the bundled test title under Wine:
# build/run/windlemarsh.exe with build/run/game/default.xbe beside it, so the
# runtime's default folders find the title. Extra arguments go to the runtime.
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
h="$here/build/harness"
"$here/tools/harness.sh" start "$h" >/dev/null
trap '"$here/tools/harness.sh" stop "$h" >/dev/null' EXIT
rc=0
(cd "$run" && WM_RUN_TIMEOUT="${WM_RUN_TIMEOUT:-120}" "$here/tools/wine-run" "$h" ./windlemarsh.exe "$@") || rc=$?
echo "windlemarsh exited with code $rc; log: $run/windlemarsh.log"
exit "$rc"
