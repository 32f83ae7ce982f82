#!/usr/bin/env bash
# Runs the C++ tests, and the record fuzz target for a while, built by the
# wheels' toolchain (zig's clang and libc++ for glibc 2.17, see
# tools/portable-deps.sh), where the standard library differs from the
# Debian build's: the two record roads must still agree, and every test that
# pins a text or a number must still hold.
#   tools/portable-tests.sh [--arch x86_64|aarch64] [--fuzz-seconds N]
# Build folder: build/portable-ARCH/tests. For another architecture than the
# machine's, the programs run under qemu (qemu-aarch64-static), and that
# build's dududura-extract must write what the machine's portable build writes
# (run this script without --arch first) on the example and the hostile
# corpus: lines, rejects, reports and messages.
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
cmake --build "$build" --target tamsel_tests tally_tests fuzz_extract dududura-extract
"${run[@]}" "$build/tests/tamsel_tests" --gtest_brief=1
"${run[@]}" "$build/tests/tally_tests" --gtest_brief=1
echo "fuzz_extract: $("${run[@]}" "$build/tests/fuzz/fuzz_extract" -seconds="$seconds" \
  -dict="$root/tests/fuzz/extract.dict" "$root/tests/fuzz/corpus/extract")"

if [[ "$arch" != "$(uname -m)" ]]; then
  native="$root/build/portable-$(uname -m)/tests/tools/dududura-extract"
  [[ -x "$native" ]] || { echo "portable-tests: run tools/portable-tests.sh first, for $native" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # tool NAME EXTRACT...: the lines, messages and reports of one build.
  tool() {
    local name="$1" status
    shift
    mkdir -p "$work/$name"
    for index in "" --index; do
      status=0
      (cd "$work/$name" && "$@" --schema "$root/examples/schema.conf" --label click $index \
        "$root/examples/records.jsonl" >"example$index.svm" 2>"example$index.err") || status=$?
      echo "$status" >>"$work/$name/status"
      status=0
      (cd "$work/$name" && "$@" --schema "$root/tests/wheel/hostile.schema" --label y $index \
        --rejects "rejects$index" --stats "stats$index" --vocab "vocab$index" -j 2 \
        "$root/tests/wheel/hostile.jsonl" >"hostile$index.svm" 2>"hostile$index.err") || status=$?
      echo "$status" >>"$work/$name/status"
    done
    # Time stamps and durations differ from run to run.
    sed -i -E 's/^\[[0-9-]+ [0-9:.]+\] /[TIME] /; s/, [0-9]+\.[0-9][0-9] s$/, SECONDS s/' "$work/$name"/*.err
  }
  tool native "$native"
  tool "$arch" "${run[@]}" "$build/tools/dududura-extract"
  diff -r "$work/native" "$work/$arch" || { echo "portable-tests: the $arch build writes other bytes" >&2; exit 1; }
  echo "portable-tests: the $arch dududura-extract writes what the $(uname -m) one writes ($(wc -l <"$work/$arch/example.svm") example lines, the hostile corpus)"
fi
