#!/usr/bin/env bash
# The main job: builds what it needs and shows a record travelling through a parcel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zvsimradio-parcel-demo
build/default/examples/zvsimradio-parcel-demo
