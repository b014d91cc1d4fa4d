#!/bin/sh
# The whole test suite: unit and end-to-end tests on a plain build and on an
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the receiver's
# fuzz target for a minute. Each build is configured, built and tested through
# its preset in CMakePresets.json. Run scripts/install-deps.sh once before.
set -eu
cd "$(dirname "$0")/.."
# CTest runs up to this many processors' worth of tests at once; an end-to-end
# entry counts as many processors as it has pytest workers.
JOBS=$(nproc)

cmake --preset plain
cmake --build --preset plain
ctest --preset plain -j "$JOBS"

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$JOBS"

cmake --preset fuzz
cmake --build --preset fuzz
mkdir -p build-fuzz/corpus
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
  build-fuzz/receive_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=4096 build-fuzz/corpus
