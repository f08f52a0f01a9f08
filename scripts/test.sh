#!/usr/bin/env bash
# Builds everything and runs every test (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset default
