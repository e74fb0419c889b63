#!/usr/bin/env bash
# Builds the runtime, its test titles and its tests, and runs every test:
# the Windows build under Wine, then the platform-free units natively under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/tools/setup.sh"
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

cmake -S . -B build-native -DWM_NATIVE=ON -DWM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-native -j"$jobs"
(cd build-native && ctest --output-on-failure -j"$jobs" --timeout 600)
echo "all tests passed"
