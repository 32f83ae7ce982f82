#!/usr/bin/env bash
# Runs the C++ tests, and the record fuzz target for a while, built by the
# wheels' toolchain (zig's clang and libc++ for glibc 2.17, see
# tools/portable-deps.sh), where the standard library differs from the
# Debian build's: the two record roads must still agree, and every test that
# pins a text or a number must still hold.
#   tools/portable-tests.sh [--arch x86_64|aarch64] [--fuzz-seconds N]
# Build folder: build/portable-ARCH/tests. For aarch64 the programs run under
# qemu-aarch64-static.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
arch=x86_64
seconds=30
while (($#)); do
  case "$1" in
    --arch) arch="${2:-}"; shift 2 ;;
    --fuzz-seconds) seconds="${2:-}"; shift 2 ;;
    *) echo "usage: tools/portable-tests.sh [--arch x86_64|aarch64] [--fuzz-seconds N]" >&2; exit 2 ;;
  esac
done

out="$(bash tools/portable-deps.sh --arch "$arch")"
build="$out/tests"
run=()
[[ "$arch" == "$(uname -m)" ]] || run=("qemu-$arch-static")
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake" \
    -DDUDUDURA_PORTABLE=ON -DDUDUDURA_BUILD_MODULE=OFF -DDUDUDURA_FUZZ_STANDALONE=ON \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target tamsel_tests tally_tests fuzz_extract
"${run[@]}" "$build/tests/tamsel_tests" --gtest_brief=1
"${run[@]}" "$build/tests/tally_tests" --gtest_brief=1
echo "fuzz_extract: $("${run[@]}" "$build/tests/fuzz/fuzz_extract" -seconds="$seconds" \
  -dict="$root/tests/fuzz/extract.dict" "$root/tests/fuzz/corpus/extract")"
