#!/usr/bin/env bash
# The extraction benchmark in one command:
#   bench/run.sh [--no-install] [--fea-hash] [options of bench/bench_extract.py]
#
# 1. Creates the benchmark's own virtual environment .venv/bench from the
#    newest CPython 3 here (when missing), with scikit-learn and numpy from PyPI
#    and the tools that build the package. scikit-learn is the peer measured
#    against; it is never a dependency of the package.
# 2. Installs dududura from this work tree into that environment with pip
#    (build folder build/bench-wheel, kept between runs so that a rebuild is
#    incremental), which also puts dududura-extract on its PATH.
#    --no-install keeps the dududura already installed there.
# 3. Builds bench/parse_floor in build/bench-native.
# 4. Runs bench/bench_extract.py (data generated under bench/data/ when
#    missing) and, with --fea-hash, bench/fea_hash_build.py (10 million buckets).
# Everything else is passed to bench/bench_extract.py: --records N, --seed S,
# --repeat N, --index, --jobs 1,2, --extract PATH, ... (see its --help).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/tools/interpreters.sh"
venv="$root/.venv/bench"

install=1
fea_hash=0
args=()
for arg in "$@"; do
  case "$arg" in
    --no-install) install=0 ;;
    --fea-hash) fea_hash=1 ;;
    *) args+=("$arg") ;;
  esac
done

python="$(newest_python)"
if [[ -z "$python" ]]; then
  echo "bench: no CPython 3 found" >&2
  exit 1
fi
if [[ ! -x "$venv/bin/python" ]]; then
  echo "bench: creating $venv from $python"
  "$python" -m venv "$venv"
fi
# The peer and its numbers, and what building the package needs without
# build isolation (so that the build folder is reused).
bench_tools=(scikit-learn numpy scikit-build-core "$(pybind11_requirement "$python")" cmake ninja)
stamp="$venv/.bench-tools"
if [[ "$(cat "$stamp" 2>/dev/null)" != "${bench_tools[*]}" ]]; then
  echo "bench: installing ${bench_tools[*]} into $venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${bench_tools[@]}"
  echo "${bench_tools[*]}" >"$stamp"
fi
export PATH="$venv/bin:$PATH"
mkdir -p "$root/build"

if ((install)); then
  echo "bench: installing dududura from $root into $venv (log: build/bench-wheel.log)"
  if ! "$venv/bin/python" -m pip install --disable-pip-version-check --no-build-isolation \
         --force-reinstall --no-deps -C build-dir="$root/build/bench-wheel" "$root" \
         >"$root/build/bench-wheel.log" 2>&1; then
    tail -n 40 "$root/build/bench-wheel.log" >&2
    echo "bench: installing dududura failed (bench/run.sh --no-install keeps the installed one)" >&2
    exit 1
  fi
fi

echo "bench: building parse_floor (log: build/bench-native.log)"
if ! { cmake -S "$root" -B "$root/build/bench-native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DDUDUDURA_BUILD_BENCH=ON -DDUDUDURA_BUILD_MODULE=OFF -DDUDUDURA_BUILD_TESTS=OFF \
         -DDUDUDURA_BUILD_TOOLS=OFF &&
       cmake --build "$root/build/bench-native" --target parse_floor; } \
       >"$root/build/bench-native.log" 2>&1; then
  tail -n 40 "$root/build/bench-native.log" >&2
  echo "bench: building parse_floor failed; its row is skipped" >&2
fi
echo

"$venv/bin/python" "$root/bench/bench_extract.py" ${args[@]+"${args[@]}"}
if ((fea_hash)); then
  echo
  "$venv/bin/python" "$root/bench/fea_hash_build.py"
fi
