#!/usr/bin/env bash
# The main job: the SIM-radio service and its client as two processes. Builds both, starts the
# service on a socket in a temporary folder, runs every client command against it, shows the
# output and stops the service. Exits non-zero if any step fails.
#
# ZVSR_DEMO_SERVICE and ZVSR_DEMO_CLIENT may name programs built already; the bootstrap and the
# build are skipped then.
set -euo pipefail
cd "$(dirname "$0")/.."

service=${ZVSR_DEMO_SERVICE:-}
client=${ZVSR_DEMO_CLIENT:-}
if [[ -z "$service" || -z "$client" ]]; then
    scripts/bootstrap.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target zvsimradio-service zvsimradio-client
    service=build/default/examples/service/zvsimradio-service
    client=build/default/examples/client/zvsimradio-client
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zvsimradio-demo.XXXXXX")
socket="$work/zvsimradio.sock"
service_pid=""
cleanup() {
    if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for the service to be gone.
wait_for_exit() {
    for _ in $(seq 1 100); do
        kill -0 "$service_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

echo "== zvsimradio-service --socket $socket --config examples/service/zvsimradio-service.toml"
"$service" --socket "$socket" --config examples/service/zvsimradio-service.toml \
    >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
    [[ -S "$socket" ]] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -S "$socket" ]]; then
    echo "demo: the service did not start" >&2
    cat "$work/service.log" >&2
    exit 1
fi

echo "== zvsimradio-client --socket $socket all"
failed=0
"$client" --socket "$socket" all || { echo "demo: the client failed with exit code $?" >&2; failed=1; }

echo "== stopping the service (SIGTERM)"
kill -TERM "$service_pid"
if ! wait_for_exit; then
    echo "demo: the service did not stop within 10 s" >&2
    exit 1
fi
service_status=0
wait "$service_pid" || service_status=$?
service_pid=""
cat "$work/service.log"
if [[ $service_status -ne 0 ]]; then
    echo "demo: the service exited with code $service_status" >&2
    failed=1
fi
if [[ -e "$socket" ]]; then
    echo "demo: the service left its socket behind" >&2
    failed=1
fi

if [[ $failed -ne 0 ]]; then
    echo "== demo failed" >&2
    exit 1
fi
echo "== demo passed"
