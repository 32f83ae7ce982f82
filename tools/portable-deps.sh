#!/usr/bin/env bash
# Prepares the toolchain of the portable builds and the C++ libraries they link,
# for one target, into build/portable-ARCH/ (a second run reuses them):
#   bin/cc, bin/c++, bin/ar, bin/ranlib   zig's clang for TARGET, libc++ static
#   toolchain.cmake                       the CMake toolchain file of those
#   prefix/                               the libraries, built from Debian's
#                                         source packages for TARGET
#   tools/portable-deps.sh [--arch x86_64|aarch64]
# Prints the build folder's path on stdout; progress and failures on stderr.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch=x86_64
case "${1:-}" in
  "") ;;
  --arch) arch="${2:-}" ;;
  *) echo "usage: tools/portable-deps.sh [--arch x86_64|aarch64]" >&2; exit 2 ;;
esac
case "$arch" in
  x86_64 | aarch64) ;;
  *) echo "portable-deps: unknown architecture '$arch' (x86_64 or aarch64)" >&2; exit 2 ;;
esac

# glibc 2.17: the oldest glibc of manylinux2014, the wheels' platform.
target="$arch-linux-gnu.2.17"
out="$root/build/portable-$arch"
sources="$root/build/portable-sources"
prefix="$out/prefix"
zig="$(ls "$root"/.venv/wheel-tools/lib/python3*/site-packages/ziglang/zig 2>/dev/null | head -n 1)"
[[ -x "$zig" ]] || { echo "portable-deps: no zig in .venv/wheel-tools (run tools/bootstrap.sh)" >&2; exit 1; }
mkdir -p "$out/bin" "$sources" "$prefix"

# Compiler wrappers: CMake wants one program per tool. zig keeps its own cache
# of the libc++ and glibc stubs it builds for the target.
# abseil asks for "-march=armv8-a+crypto" for one file of its random numbers,
# which zig does not take as a CPU name; without it that file is compiled
# without the AES instructions, which abseil detects.
write_wrapper() {
  local name="$1" command="$2"
  {
    printf '#!/bin/sh\n'
    printf 'for arg; do shift; [ "$arg" = "-march=armv8-a+crypto" ] || set -- "$@" "$arg"; done\n'
    printf 'exec "%s" %s "$@"\n' "$zig" "$command"
  } >"$out/bin/$name.new"
  chmod +x "$out/bin/$name.new"
  mv "$out/bin/$name.new" "$out/bin/$name"
}
write_wrapper cc "cc -target $target"
write_wrapper c++ "c++ -target $target"
write_wrapper ar "ar"
write_wrapper ranlib "ranlib"

cat >"$out/toolchain.cmake.new" <<CMAKE
# zig's clang for $target: glibc 2.17 symbols, libc++ linked statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER "$out/bin/cc")
set(CMAKE_CXX_COMPILER "$out/bin/c++")
set(CMAKE_AR "$out/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$out/bin/ranlib" CACHE FILEPATH "")
# Libraries and packages come from the prefix built for the target alone,
# never from the build machine; programs and headers such as Python's may
# come from the machine.
set(CMAKE_FIND_ROOT_PATH "$prefix")
set(CMAKE_PREFIX_PATH "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
$([[ "$arch" == "$(uname -m)" ]] || echo "set(CMAKE_CROSSCOMPILING_EMULATOR qemu-$arch-static)")
CMAKE
mv "$out/toolchain.cmake.new" "$out/toolchain.cmake"

# fetch PACKAGE: unpacks Debian's source package into build/portable-sources
# once, and prints its folder.
fetch() {
  local package="$1" dir
  dir="$(ls -d "$sources/$package"-[0-9]*/ 2>/dev/null | head -n 1)"
  if [[ -z "$dir" ]]; then
    echo "portable-deps: fetching the Debian source of $package" >&2
    (cd "$sources" && apt-get source -qq "$package" >"$sources/$package.log" 2>&1) || {
      cat "$sources/$package.log" >&2
      echo "portable-deps: apt-get source $package failed (is deb-src enabled? run tools/bootstrap.sh)" >&2
      exit 1
    }
    dir="$(ls -d "$sources/$package"-[0-9]*/ | head -n 1)"
  fi
  echo "${dir%/}"
}

# zlib's own configure script, in a copy of its sources: the Debian source
# lacks files its CMake build wants, which also writes into the sources.
build_zlib() {
  local stamp="$out/stamps/zlib" src work="$out/work/zlib" log="$out/work/zlib.log"
  [[ "$(cat "$stamp" 2>/dev/null)" == "$target" ]] && return 0
  src="$(fetch zlib)"
  echo "portable-deps: building zlib for $target" >&2
  rm -rf "$work"
  mkdir -p "$out/work" "$out/stamps"
  cp -r "$src" "$work"
  if ! (cd "$work" && CC="$out/bin/cc" AR="$out/bin/ar" RANLIB="$out/bin/ranlib" \
          CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" --libdir="$prefix/lib" &&
        make -j 2 libz.a && make install) >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "portable-deps: building zlib failed (log: $log)" >&2
    exit 1
  fi
  rm -rf "$work"
  echo "$target" >"$stamp"
}

# build PACKAGE CMAKE_OPTION...: configures, builds and installs it into the
# prefix, unless a stamp says it was done with the same options.
build() {
  local package="$1" src stamp="$out/stamps/$1" options
  shift
  options="$target $*"
  [[ "$(cat "$stamp" 2>/dev/null)" == "$options" ]] && return 0
  src="$(fetch "$package")"
  echo "portable-deps: building $package for $target" >&2
  local work="$out/work/$package" log="$out/work/$package.log"
  rm -rf "$work"
  mkdir -p "$work" "$out/stamps"
  if ! { cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
           -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
           -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_POLICY_VERSION_MINIMUM=3.5 "$@" &&
         cmake --build "$work" &&
         cmake --install "$work"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "portable-deps: building $package failed (log: $log)" >&2
    exit 1
  fi
  rm -rf "$work"
  echo "$options" >"$stamp"
}

# CPython 3.7's Python.h includes <crypt.h>, which glibc 2.17's headers as zig
# ships them lack (libcrypt's header came later); the module never calls it.
if [[ ! -f "$prefix/include/crypt.h" ]]; then
  mkdir -p "$prefix/include"
  cat >"$prefix/include/crypt.h" <<'HEADER'
/* The declaration Python.h of CPython 3.7 wants from <crypt.h>. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
char *crypt(const char *key, const char *salt);
#ifdef __cplusplus
}
#endif
HEADER
fi

build_zlib
build fmtlib -DFMT_DOC=OFF -DFMT_TEST=OFF
build spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
  -DSPDLOG_BUILD_SHARED=OFF
build nlohmann-json3 -DJSON_BuildTests=OFF
build cli11 -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
build simdjson -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
build abseil -DABSL_PROPAGATE_CXX_STD=ON -DCMAKE_CXX_STANDARD=17
# Debian's abseil links libatomic through linker options zig's linker does not
# take (--push-state); zig's own runtime has the atomics.
sed -i -e 's/;\{0,1\}-Wl,--push-state,--as-needed;[^;"]*-latomic[^;"]*;-Wl,--pop-state//g' \
  "$prefix/lib/cmake/absl/abslTargets.cmake"
# GoogleTest, for running the C++ tests on the portable build.
build googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=OFF
echo "$out"
