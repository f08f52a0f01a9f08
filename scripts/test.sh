#!/usr/bin/env bash
# Builds everything and runs every test (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --workflow --preset default
