#!/bin/sh
# The whole test suite: unit and end-to-end tests on a plain build and on an
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the receiver's
# fuzz target for a minute. Run scripts/install-deps.sh once before.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRIZIZUZE_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
(cd build-asan && ctest --output-on-failure -j "$JOBS")

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRIZIZUZE_FUZZ=ON -DBUILD_TESTS=OFF
cmake --build build-fuzz --target receive_fuzz -j "$JOBS"
mkdir -p build-fuzz/corpus
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  build-fuzz/receive_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=4096 build-fuzz/corpus
