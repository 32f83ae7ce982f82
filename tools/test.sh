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

# Packaging: what users install. The reference interpreter's portable wheel
# (tools/wheels.sh: zig's clang for glibc 2.17, built incrementally under
# build/portable-x86_64) goes into a fresh environment and must say byte for
# byte what the Debian build above says. The C++ tests and a short run of the
# record fuzz target then run on the portable toolchain too.
if [[ -z "$variant" ]]; then
  minor="$(_minor_of "$(reference_python)")"
  echo "== the CPython $minor portable wheel in a fresh environment"
  wheels=()
  if bash tools/wheels.sh --reference; then
    wheels=(dist/dududura-*-cp"${minor/./}"-*manylinux2014_x86_64*.whl)
  fi
  if ((${#wheels[@]} != 1)) ||
     ! bash tests/wheel/check.sh "$(reference_python)" "${wheels[0]}" "build/py$minor"; then
    failed+=("wheel")
  fi
  echo "== the C++ tests and the record fuzz target on the portable toolchain"
  bash tools/portable-tests.sh || failed+=("portable")
  echo "== the source distribution"
  bash tests/wheel/sdist.sh || failed+=("sdist")
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
