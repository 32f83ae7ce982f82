#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of tests/fuzz under the address and
# undefined-behaviour sanitizers (clang, build folder build/fuzz).
#   tools/fuzz.sh NAME SECONDS [libFuzzer flags...]  one target for SECONDS
#   tools/fuzz.sh --smoke [SECONDS]                  every target, 10 s each
#   tools/fuzz.sh --list                             the target names
# A run starts from the seed inputs in tests/fuzz/corpus/NAME and keeps what it
# finds in build/fuzz/corpus/NAME, so the committed seeds stay small. A crash,
# a leak, a sanitizer report, a slow input (over 10 s) or an input using more
# than 2 GB fails the run; libFuzzer then writes the input that did it to
# build/fuzz/ (crash-*, leak-*, timeout-*, oom-*). Prints the number of
# executions of each target.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build/fuzz

targets() {
  sed -n 's/^dududura_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt
}

usage() {
  echo "usage: tools/fuzz.sh NAME SECONDS [libFuzzer flags...] | --smoke [SECONDS] | --list" >&2
  exit 2
}

build_targets() {
  bash tools/bootstrap.sh >&2
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DDUDUDURA_FUZZ=ON \
      -DDUDUDURA_BUILD_MODULE=OFF -DDUDUDURA_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
      { cat "$build.configure.log" >&2; exit 1; }
  fi
  local target names=()
  for target in "$@"; do names+=("fuzz_$target"); done
  cmake --build "$build" --target "${names[@]}" >&2
}

# Runs one target for $2 seconds; prints "NAME: N executions".
run_target() {
  local name="$1" seconds="$2"
  shift 2
  local seeds="tests/fuzz/corpus/$name" found="$build/corpus/$name"
  local log="$build/$name.log" flags=()
  mkdir -p "$found" "$seeds"
  [[ -f "tests/fuzz/$name.dict" ]] && flags+=("-dict=tests/fuzz/$name.dict")
  local status=0
  (cd "$build" && ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "./tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "${flags[@]}" "$@" \
    "corpus/$name" "$root/$seeds") >"$log" 2>&1 || status=$?
  local executions
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "$name: FAILED after ${executions:-?} executions (log: $log)" >&2
    return 1
  fi
  echo "$name: ${executions:-0} executions in ${seconds} s, no finding"
}

case "${1:-}" in
  --list)
    targets
    ;;
  --smoke)
    seconds="${2:-10}"
    mapfile -t names < <(targets)
    if ((${#names[@]} == 0)); then
      echo "fuzz: no targets"
      exit 0
    fi
    build_targets "${names[@]}"
    failed=0
    for name in "${names[@]}"; do run_target "$name" "$seconds" || failed=1; done
    exit "$failed"
    ;;
  "" | -*)
    usage
    ;;
  *)
    (($# >= 2)) || usage
    name="$1" seconds="$2"
    shift 2
    targets | grep -qx "$name" || { echo "fuzz: no target '$name' (tools/fuzz.sh --list)" >&2; exit 2; }
    build_targets "$name"
    run_target "$name" "$seconds" "$@"
    ;;
esac
