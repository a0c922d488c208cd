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
for lib in cvkernel cvos cvdb cvsetupkit cvgdi cvuser cvocw cvprint cvreport cvui cvoxlate; do
  so=$prefix/$libdir/lib$lib.so
  [ -f "$so.$version" ] || fail "lib$lib.so.$version missing"
  [ "$(readlink "$so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major does not name lib$lib.so.$version"
  [ "$(readlink "$so")" = "lib$lib.so.$major" ] || fail "lib$lib.so does not name lib$lib.so.$major"
  soname=$(objdump -p "$so.$version" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib soname is '$soname'"
  [ -f "$prefix/$libdir/pkgconfig/$lib.pc" ] || fail "$lib.pc missing"
done
for h in os/cverror.h platform/kernel/kfile.h db/database/db.h db/storage/recmgr.h \
         platform/gdi/gdi.h platform/user/user.h controls/cvocw.h platform/print/print.h report/cvreport.h \
         ui/cvui.h translator/xlengine.h; do
  [ -f "$prefix/include/corvane/$h" ] || fail "header $h missing"
done
[ -x "$prefix/bin/cvhost" ] || fail "cvhost missing"
"$prefix/bin/cvhost" --help >/dev/null || fail "the installed cvhost does not run"
# The installer launcher under each of its names, all links to the one file,
# handing its arguments and the mode of its name to the installed toolkit.
[ -f "$prefix/include/corvane/platform/setup/setupkit.h" ] || fail "header platform/setup/setupkit.h missing"
[ -x "$prefix/bin/cvsetup" ] || fail "cvsetup missing"
for named in wssetup:15 cvdeinst:18 cvsetup:0; do
  name=${named%%:*} mode=${named##*:}
  [ "$name" = cvsetup ] || [ "$(readlink "$prefix/bin/$name")" = cvsetup ] || fail "$name is not a link to cvsetup"
  rm -f "$work/record"
  status=0
  XDG_RUNTIME_DIR=$work CV_SETUP_RECORD=$work/record CV_SETUP_RESULT=9 "$prefix/bin/$name" /s x || status=$?
  [ "$status" -eq 9 ] || fail "$name ended with $status, not with the toolkit's result"
  [ "$(cat "$work/record")" = "$mode 4 /s x" ] || fail "$name handed on: $(cat "$work/record")"
done

# The CMake package.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer does not configure"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the consumer does not build"; }
mkdir "$work/run1"
env -u LD_LIBRARY_PATH "$work/consumer/consumer" "$work/run1" || fail "the CMake package consumer does not run"
env -u LD_LIBRARY_PATH "$work/consumer/consumer_controls" | grep -q "thermometer at 120 of 480" || fail "the installed controls do not work"
env -u LD_LIBRARY_PATH "$work/consumer/consumer_report" | grep -q "form 5: paper 1, index 0, layout 25 unit 104" || fail "the installed report library does not work"
env -u LD_LIBRARY_PATH "$work/consumer/consumer_ui" | grep -q "greyed red is 808080" || fail "the installed interface components do not work"
env -u LD_LIBRARY_PATH "$work/consumer/consumer_translator" | grep -q 'kept c:\\org\\mydata' || fail "the installed translator does not work"

# pkg-config: its flags alone compile the program (the C++ standard among
# them) and give it a run path to the libraries of a prefix outside the
# system's directories.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion cvdb)" = "$version" ] || fail "pkg-config gives another version"
case " $(pkg-config --cflags cvdb) " in
  *" -std=c++20 "*) ;;
  *) fail "pkg-config's Cflags do not name the C++ standard" ;;
esac
# shellcheck disable=SC2046,SC2086
"$cxx" $flags "$src/tests/install/consumer/main.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs cvdb) >"$work/build-pc.log" 2>&1 ||
  { cat "$work/build-pc.log"; fail "the consumer does not build through pkg-config"; }
mkdir "$work/run2"
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$work/run2" || fail "the pkg-config consumer does not run"
echo "install test: passed"
