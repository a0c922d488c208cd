#!/usr/bin/env bash
# Sets everything up and runs every test twice, both builds at once:
#  - clang with AddressSanitizer and UndefinedBehaviorSanitizer (and the fuzz
#    targets and benchmarks, which need clang);
#  - g++ at -O2 (RelWithDebInfo), the build a packager makes.
# Both must be warning-free and pass. The Release build that scripts/demo.sh
# and the README's install make is built too (without the tests), to be
# warning-free as well.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${CV_JOBS:-$(nproc)}
half=$(( jobs > 1 ? jobs / 2 : 1 ))

configure_and_build() { # name, cmake arguments...
  local build=$1; shift
  cmake -S . -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
}

run_tests() { # build, log
  ( cd "$1" && ctest -j "$half" --output-on-failure --timeout 600 ) >"$2" 2>&1
}

# Building one after the other keeps the machine's memory in bounds; the two
# test runs then go side by side.
CC=clang CXX=clang++ configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCV_SANITIZE=ON -DCV_BUILD_FUZZ=ON -DCV_BUILD_BENCH=ON -DCV_WERROR=ON
CC=gcc CXX=g++ configure_and_build build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON
CC=gcc CXX=g++ configure_and_build build/release-check -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCV_WERROR=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_tests build/asan "$logs/asan.log" & asan_pid=$!
run_tests build/gcc "$logs/gcc.log" & gcc_pid=$!
status=0
wait $asan_pid || status=1
wait $gcc_pid || status=$(( status | 2 ))
show() { # name, failed
  echo "==== $1 build ===="
  # ctest's summary, then any tests it did not run (skipped ones among them).
  # On a failure, the whole log but the lines of the tests that started and
  # passed, so that what failed (with its output) is not lost among them.
  if [ "$2" -eq 0 ]; then sed -n '/tests passed, /,$p' "$logs/$1.log"
  else grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$logs/$1.log"; fi
}
show asan $(( status & 1 ))
show gcc $(( status & 2 ))
exit $(( status != 0 ))
