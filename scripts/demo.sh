#!/usr/bin/env bash
# Sets everything up, builds the host and runs its main job on a sample database
# (CV_JOBS compile jobs at once; all the processors when it is not set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${CV_JOBS:-$(nproc)}" --target cvhost
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/cvhost" demo "$work"
