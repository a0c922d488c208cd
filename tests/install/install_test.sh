#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lies there, then
# builds a program against the installed package twice (CMake package and
# pkg-config) and runs it.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR CXX "CXXFLAGS" VERSION
set -euo pipefail
build=$1 src=$2 libdir=$3 cxx=$4 flags=$5 version=$6
major=${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*"; exit 1; }
for lib in cvkernel cvos cvdb cvgdi cvuser cvocw; do
  so=$prefix/$libdir/lib$lib.so
  [ -f "$so.$version" ] || fail "lib$lib.so.$version missing"
  [ "$(readlink "$so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major does not name lib$lib.so.$version"
  [ "$(readlink "$so")" = "lib$lib.so.$major" ] || fail "lib$lib.so does not name lib$lib.so.$major"
  soname=$(objdump -p "$so.$version" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib soname is '$soname'"
  [ -f "$prefix/$libdir/pkgconfig/$lib.pc" ] || fail "$lib.pc missing"
done
for h in os/cverror.h platform/kernel/kfile.h db/database/db.h db/storage/recmgr.h \
         platform/gdi/gdi.h platform/user/user.h controls/cvocw.h; do
  [ -f "$prefix/include/corvane/$h" ] || fail "header $h missing"
done
[ -x "$prefix/bin/cvhost" ] || fail "cvhost missing"
"$prefix/bin/cvhost" --help >/dev/null || fail "the installed cvhost does not run"

# The CMake package.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer does not configure"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the consumer does not build"; }
mkdir "$work/run1"
"$work/consumer/consumer" "$work/run1"
"$work/consumer/consumer_controls" | grep -q "thermometer at 120 of 480" || fail "the installed controls do not work"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion cvdb)" = "$version" ] || fail "pkg-config gives another version"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$src/tests/install/consumer/main.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs cvdb) -Wl,-rpath,"$prefix/$libdir"
mkdir "$work/run2"
"$work/consumer-pc" "$work/run2"
echo "install test: passed"
