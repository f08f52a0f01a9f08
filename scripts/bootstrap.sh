#!/usr/bin/env bash
# Installs the Debian packages that the build needs and a fresh machine may lack.
# Usage: scripts/bootstrap.sh [--fuzz] [extra-package...]
#   --fuzz   also the fuzzing toolchain (clang with libFuzzer), for the fuzz preset
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkgconf
          libcli11-dev nlohmann-json3-dev libtoml11-dev help2man)
for arg in "$@"; do
    case "$arg" in
        --fuzz) packages+=(clang libclang-rt-14-dev) ;;
        -*) echo "bootstrap: unknown option $arg (usage: $0 [--fuzz] [extra-package...])" >&2
            exit 2 ;;
        *) packages+=("$arg") ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "bootstrap: these packages are missing: ${missing[*]}" >&2
        echo "bootstrap: installing them needs root, and sudo is not installed;" \
             "run this script as root or install them yourself" >&2
        exit 1
    fi
    sudo=(sudo)
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
