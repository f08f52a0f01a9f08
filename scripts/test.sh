#!/usr/bin/env bash
# Builds everything (default preset) and runs the tests. Arguments go to ctest, so
#   scripts/test.sh                  every test
#   scripts/test.sh -R wire_test     the tests whose names match
#   scripts/test.sh -L concurrency   the tests with that label
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --preset default
cmake --build --preset default
ctest --preset default "$@"
