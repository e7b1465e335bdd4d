#!/usr/bin/env bash
# Proves the installed package the way hosts use it. Builds the library as a
# host would (Release, no tests; warnings are errors here), installs it into a
# staging folder (DESTDIR) and checks the files, the pendra tool among them
# (it runs from there on the staged library); then installs the same build
# with `cmake --install --prefix` into another folder and checks that
# pendra.pc and the systemd user unit follow that prefix (systemd-analyze
# verifies and scores the unit where it is installed); builds and runs the C
# host of examples/c_host from the --prefix install alone, with the commands
# the README gives, once through find_package(pendra 1.1) and once through
# pkg-config asked for 1.1 or later (that one under LeakSanitizer); last, a host project that adds the source tree with
# add_subdirectory. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PENDRA_JOBS:-$(nproc)}
out=$PWD/build/package
stage=$out/stage
prefix=/usr/local
root=$stage$prefix
# Given at install time only: the build was configured for $prefix.
moved=$out/moved
cflags="-Wall -Wextra -Werror -pedantic-errors"

fail() {
  echo "package check failed: $*" >&2
  exit 1
}

# Runs a built C host and checks that it links against libpendra alone.
run_host() {
  local host=$1
  readelf -d "$host" | grep -q 'Shared library: \[libpendra.so.1\]' || fail "$host does not need libpendra.so.1"
  if readelf -d "$host" | grep -E 'Shared library: \[lib(sqlite3|jsoncpp)' >/dev/null; then
    fail "$host links against a private dependency of the library"
  fi
  mkdir -p "$out/run"
  local rc=0
  "$host" "$out/run" >"$host.log" || rc=$?
  [ $rc -eq 0 ] || { cat "$host.log"; fail "$host exited with $rc"; }
  grep -q '^c_host: ok$' "$host.log" || { cat "$host.log"; fail "$host did not report ok"; }
}

rm -rf "$stage" "$moved" "$out"/host-* "$out/run" "$out/tool" "$out/xdg"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$prefix \
  -DCMAKE_INSTALL_LIBDIR=lib -DPENDRA_BUILD_TESTS=OFF -DPENDRA_BUILD_EXAMPLES=OFF -DPENDRA_WERROR=ON >/dev/null
cmake --build "$out/build" -j "$jobs"
DESTDIR="$stage" cmake --install "$out/build" >/dev/null

echo "== the installed files"
lib=$root/lib
[ "$(readlink "$lib/libpendra.so")" = libpendra.so.1 ] || fail "libpendra.so does not point at libpendra.so.1"
[ "$(readlink "$lib/libpendra.so.1")" = libpendra.so.1.1.0 ] || fail "libpendra.so.1 does not point at libpendra.so.1.1.0"
readelf -d "$lib/libpendra.so.1.1.0" | grep -q 'Library soname: \[libpendra.so.1\]' || fail "no SONAME libpendra.so.1"
for file in include/pendra/pendra.h lib/cmake/pendra/pendraConfig.cmake lib/cmake/pendra/pendraConfigVersion.cmake \
    lib/cmake/pendra/pendraTargets.cmake lib/pkgconfig/pendra.pc; do
  [ -f "$root/$file" ] || fail "$prefix/$file is not installed"
done
# The exported functions, each under its version node (PENDRA_1, PENDRA_2), and nothing else.
cmake -DLIBRARY="$lib/libpendra.so.1.1.0" -DNM=nm -P cmake/CheckExports.cmake || fail "the exported symbols"
# SQLite and jsoncpp are private: neither package file hands them to a host.
if grep -n 'INTERFACE_LINK_LIBRARIES' "$lib"/cmake/pendra/pendraTargets*.cmake; then
  fail "the CMake target pendra::pendra passes libraries on to its hosts"
fi

echo "== the pendra tool and its systemd user unit"
[ -x "$root/bin/pendra" ] || fail "$prefix/bin/pendra is not installed"
unit=$root/share/pendra/pendra.service
[ -f "$unit" ] || fail "$prefix/share/pendra/pendra.service is not installed"
grep -qx "ExecStart=$prefix/bin/pendra run" "$unit" || fail "the unit does not start $prefix/bin/pendra run"
# Staged, the tool finds the libpendra.so.1 installed beside it.
readelf -d "$root/bin/pendra" | grep -q 'Shared library: \[libpendra.so.1\]' || fail "pendra does not need libpendra.so.1"
readelf -d "$root/bin/pendra" | grep -q 'R.*PATH.*\[\$ORIGIN/../lib\]' || fail "pendra does not look for it beside itself"
tool_db=$out/tool/requests.db
mkdir -p "$out/tool"
"$root/bin/pendra" --version | grep -q "^pendra " || fail "the installed pendra does not run"
"$root/bin/pendra" --db "$tool_db" add q http://127.0.0.1:9/ >/dev/null || fail "the installed pendra cannot add"
[ "$("$root/bin/pendra" --db "$tool_db" count q)" = 1 ] || fail "the installed pendra does not count what it added"
# libcurl is the private module's, loaded by run alone: the program does not
# need it, and add loads none of it.
[ -f "$lib/pendra/pendra-curl.so" ] || fail "$prefix/lib/pendra/pendra-curl.so is not installed"
if readelf -d "$root/bin/pendra" | grep -q 'Shared library: \[libcurl'; then fail "pendra needs libcurl"; fi
loaded=$(LD_DEBUG=libs "$root/bin/pendra" --db "$tool_db" add q http://127.0.0.1:9/ 2>&1 >/dev/null) ||
  fail "the installed pendra cannot add"
if grep -q 'libcurl' <<<"$loaded"; then fail "pendra add loads libcurl"; fi

# pendra.pc finds its prefix from its own folder, so the staged file names
# the staged folders, with or without a sysroot.
for sysroot in "" "$stage"; do
  pc() { PKG_CONFIG_SYSROOT_DIR="$sysroot" PKG_CONFIG_LIBDIR="$lib/pkgconfig" pkg-config "$@" pendra; }
  libs=$(pc --libs | xargs)
  if ! [[ "$libs" =~ ^-L([^ ]+)\ -lpendra$ ]] || [ "$(realpath "${BASH_REMATCH[1]}")" != "$lib" ]; then
    fail "pkg-config --libs pendra gives '$libs' (sysroot '$sysroot')"
  fi
  includes=$(pc --cflags | xargs)
  if ! [[ "$includes" =~ ^-I([^ ]+)$ ]] || [ "$(realpath "${BASH_REMATCH[1]}")" != "$root/include" ]; then
    fail "pkg-config --cflags pendra gives '$includes' (sysroot '$sysroot')"
  fi
  [ -z "$(pc --print-requires)$(pc --print-requires-private)" ] || fail "pendra.pc requires other packages"
done

echo "== installed with --prefix $moved"
cmake --install "$out/build" --prefix "$moved" >/dev/null
[ -f "$moved/lib/libpendra.so.1.1.0" ] || fail "--prefix did not install the library under $moved"
"$moved/bin/pendra" --version | grep -q "^pendra " || fail "pendra installed with --prefix does not run"
# run finds its libcurl module relative to the program.
"$moved/bin/pendra" --db "$out/tool/empty.db" run --until-drained >/dev/null ||
  fail "pendra run installed with --prefix does not run"
moved_pc() { PKG_CONFIG_LIBDIR="$moved/lib/pkgconfig" pkg-config "$@" pendra; }
[ "$(realpath "$(moved_pc --variable=libdir)")" = "$moved/lib" ] ||
  fail "pendra.pc installed with --prefix gives libdir $(moved_pc --variable=libdir)"
moved_unit=$moved/share/pendra/pendra.service
grep -qx "ExecStart=$moved/bin/pendra run" "$moved_unit" || fail "the unit installed with --prefix does not start $moved/bin/pendra run"
if command -v systemd-analyze >/dev/null; then
  # A user manager's view, which needs a runtime folder; no manager runs.
  mkdir -m 0700 "$out/xdg"
  XDG_RUNTIME_DIR=$out/xdg systemd-analyze verify --user "$moved_unit" || fail "systemd-analyze verify rejects the unit"
  # The README states the figure; 2.0 or less, "OK".
  exposure=$(XDG_RUNTIME_DIR=$out/xdg systemd-analyze security --offline=yes --user --threshold=20 "$moved_unit" |
    grep 'Overall exposure level') || fail "the unit's exposure is above 2.0 (systemd-analyze security)"
  echo "${exposure#→ }"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

# A host built against the --prefix install runs with no LD_LIBRARY_PATH:
# the README's rpath points the loader at $moved/lib.
unset LD_LIBRARY_PATH

echo "== the C host through find_package(pendra 1.1), from the --prefix install"
# CMAKE_PREFIX_PATH, as the README says; an installed host gets its rpath
# from CMAKE_INSTALL_RPATH, the built one from CMake's own.
cmake -S examples/c_host -B "$out/host-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$moved" \
  -DCMAKE_INSTALL_RPATH="$moved/lib" -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$out/host-cmake" >/dev/null
run_host "$out/host-cmake/c_host"
# The version file answers for 1.1 only: 1.2 and 2 are refused.
for later in 1.2 2; do
  mkdir -p "$out/host-later/$later"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(later LANGUAGES C)\nfind_package(pendra %s CONFIG REQUIRED)\n' \
    "$later" >"$out/host-later/$later/CMakeLists.txt"
  if cmake -S "$out/host-later/$later" -B "$out/host-later/$later/build" -DCMAKE_PREFIX_PATH="$moved" >/dev/null 2>&1; then
    fail "find_package(pendra $later) takes the installed 1.1"
  fi
done

echo "== the C host through pkg-config, from the --prefix install"
mkdir -p "$out/host-pkg-config"
# PKG_CONFIG_PATH and the rpath, as the README says.
prefix_pc() { PKG_CONFIG_PATH="$moved/lib/pkgconfig" pkg-config "$@"; }
prefix_pc --atleast-version 1.1 pendra || fail "pkg-config does not find pendra 1.1 or later under $moved"
if prefix_pc --atleast-version 1.2 pendra; then fail "pkg-config takes pendra $(prefix_pc --modversion pendra) for 1.2"; fi
# Built with AddressSanitizer, whose LeakSanitizer fails the run when
# anything the library handed out is left unfreed.
# shellcheck disable=SC2046,SC2086 # the flags are words
cc -std=c99 $cflags -fsanitize=address -fno-omit-frame-pointer examples/c_host/c_host.c \
  $(prefix_pc --cflags --libs pendra) -Wl,-rpath,"$moved/lib" -pthread -o "$out/host-pkg-config/c_host"
ASAN_OPTIONS=detect_leaks=1 run_host "$out/host-pkg-config/c_host"

echo "== the C host in a project that adds Pendra with add_subdirectory"
mkdir -p "$out/host-subdirectory/source"
cat >"$out/host-subdirectory/source/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(subdirectory_host LANGUAGES C)
add_subdirectory("$PWD" pendra)
add_subdirectory("$PWD/examples/c_host" c_host)
# Added from a host, Pendra builds neither its tests, its examples nor its
# tool, and
# its target passes no library on.
foreach(target c_interface_test common_tests demo_host pendra_tool)
  if(TARGET \${target})
    message(FATAL_ERROR "the host project got Pendra's target \${target}")
  endif()
endforeach()
get_target_property(passed pendra::pendra INTERFACE_LINK_LIBRARIES)
if(passed)
  message(FATAL_ERROR "pendra::pendra passes on \${passed}")
endif()
EOF
cmake -S "$out/host-subdirectory/source" -B "$out/host-subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$out/host-subdirectory" -j "$jobs" >/dev/null
run_host "$out/host-subdirectory/c_host/c_host"
echo "package checks passed"
