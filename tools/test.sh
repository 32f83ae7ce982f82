#!/usr/bin/env bash
# Builds the project and runs every test: the C++ tests and the Python tests,
# under the reference CPython 3.7 and under the newest CPython 3 here.
#   tools/test.sh             the whole suite (what CI runs)
#   tools/test.sh --sanitize  the same suite in an address+undefined sanitizer build
# Exits non-zero when any build or test fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tools/interpreters.sh

variant=""
cmake_options=()
case "${1:-}" in
  "") ;;
  --sanitize) variant="-asan"; cmake_options+=(-DDUDUDURA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: tools/test.sh [--sanitize]" >&2; exit 2 ;;
esac

bash tools/bootstrap.sh
mkdir -p build

failed=()
for python in "$(reference_python)" "$(newest_python)"; do
  venv="$(venv_dir "$python")"
  build="build/$(basename "$venv")$variant"
  echo "== $("$venv/bin/python" -c 'import platform; print("CPython", platform.python_version())') ($build)"
  if ! { cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$venv/bin/python" \
           -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
           "${cmake_options[@]}" >"$build.configure.log" 2>&1 ||
         { cat "$build.configure.log"; false; }; } ||
     ! cmake --build "$build" ||
     ! ctest --test-dir "$build" --output-on-failure -j 2; then
    failed+=("$build")
  fi
done

# Packaging: what users run. A fresh environment of the reference interpreter
# gets the module and the command through `pip install .`.
if [[ -z "$variant" ]]; then
  echo "== pip install . into a fresh CPython $(_minor_of "$(reference_python)") environment"
  package_venv="$(mktemp -d)/venv"
  "$(reference_python)" -m venv "$package_venv"
  if ! { "$package_venv/bin/python" -m pip install -q --disable-pip-version-check . &&
         (cd "$(dirname "$package_venv")" &&
          "$package_venv/bin/python" -c 'import dududura; print("import dududura:", dududura.__file__)') &&
         "$package_venv/bin/dududura-extract" --schema examples/schema.conf --label click \
           --quiet examples/records.jsonl >/dev/null 2>&1; }; then
    failed+=("pip install .")
  fi
  rm -rf "$(dirname "$package_venv")"
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
