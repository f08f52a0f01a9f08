#!/usr/bin/env bash
# Runs the README's service and client against each other in a temporary folder.
# Usage: run_examples.sh SERVICE CLIENT STOP_SIGNAL [TOOLS_CLIENT]
#   STOP_SIGNAL   TERM or INT, sent to the service at the end
#   TOOLS_CLIENT  an installed zvsimradio-client, also run against the service (optional)
set -uo pipefail
service=$1 client=$2 stop_signal=$3 tools_client=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/zvsimradio-examples.XXXXXX")
socket="$work/zvsimradio.sock"
service_pid=""
cleanup() {
    if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
        kill -KILL "$service_pid" 2>/dev/null
        wait "$service_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # check WHAT CONDITION...
    local what=$1; shift
    if ! "$@"; then echo "FAILED: $what" >&2; failed=1; fi
}
contains() { grep -qF -- "$2" "$1"; }
# Waits up to 10 s for the service to exit.
wait_gone() {
    for _ in $(seq 1 100); do
        kill -0 "$service_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# Without a service the client names the failing status and exits 1.
ZVSIMRADIO_SOCKET="$socket" "$client" >"$work/out" 2>"$work/err"
check "client without a service exits 1 (got $?)" test $? -eq 1
check "client without a service names the status" contains "$work/err" STATUS_NAME_NOT_FOUND

# A path that is taken is reported with its status, and left alone.
touch "$socket"
ZVSIMRADIO_SOCKET="$socket" "$service" >"$work/out" 2>"$work/err"
check "service on a taken path exits 1 (got $?)" test $? -eq 1
check "service on a taken path names the status" contains "$work/err" STATUS_ALREADY_EXISTS
check "service leaves a taken path alone" test -f "$socket"
rm -f "$socket"

# The service finds its socket through $XDG_RUNTIME_DIR, the client through $ZVSIMRADIO_SOCKET:
# both rules lead to the same path.
env -u ZVSIMRADIO_SOCKET XDG_RUNTIME_DIR="$work" "$service" >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
    [[ -S "$socket" ]] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -S "$socket" ]]; then
    echo "FAILED: the service did not start" >&2
    cat "$work/service.out" >&2
    exit 1
fi

ZVSIMRADIO_SOCKET="$socket" "$client" >"$work/out" 2>"$work/err"
code=$?
check "client exits 0 (got $code: $(cat "$work/err"))" test $code -eq 0
check "client shows the simlock detail" contains "$work/out" "simlock 1 unlocked"
check "client shows the IMEI from the callback" contains "$work/out" "imei 356938035643809"

if [[ -n "$tools_client" ]]; then
    "$tools_client" --socket "$socket" simlock >"$work/out" 2>&1
    code=$?
    check "zvsimradio-client simlock exits 0 (got $code: $(cat "$work/out"))" test $code -eq 0
fi

kill -"$stop_signal" "$service_pid"
if wait_gone; then
    wait "$service_pid"
    code=$?
    service_pid=""
    check "service stopped by SIG$stop_signal exits 0 (got $code)" test $code -eq 0
    check "service removes its socket" test ! -e "$socket"
else
    echo "FAILED: the service did not stop within 10 s of SIG$stop_signal" >&2
    failed=1
fi
[[ $failed -eq 0 ]] || { cat "$work/service.out" >&2; exit 1; }
echo "examples: ok (stopped by SIG$stop_signal)"
