#!/usr/bin/env bash
# Builds portable wheels of dududura into dist/:
#   tools/wheels.sh                 for CPython 3.7 and the newest CPython 3 here
#   tools/wheels.sh --reference     for CPython 3.7 alone (what tools/test.sh checks)
#
# Each wheel holds the module, the command dududura-extract and the type stubs,
# and needs no C++ library of the build machine: spdlog, fmt, abseil and zlib
# are linked statically (CMake option DUDUDURA_PORTABLE), and auditwheel copies
# what is left (simdjson) into the wheel's dududura.libs/ and gives the wheel
# its manylinux tag. auditwheel points the module at that folder; the command,
# installed into bin/ rather than next to the module, is pointed at it by
# patchelf here. Builds are incremental: one build folder per interpreter,
# build/wheel-py3.X.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tools/interpreters.sh

pythons=("$(reference_python)" "$(newest_python)")
case "${1:-}" in
  "") ;;
  --reference) pythons=("$(reference_python)") ;;
  *) echo "usage: tools/wheels.sh [--reference]" >&2; exit 2 ;;
esac

bash tools/bootstrap.sh >&2
tools="$root/.venv/wheel-tools/bin"
mkdir -p dist build

# point_command_at_libs WHEEL PYTHON_MINOR: makes the command in WHEEL find
# the libraries that auditwheel grafted into dududura.libs/, from the bin/
# folder of the environment it is installed into.
point_command_at_libs() {
  local wheel="$1" minor="$2" work
  work="$(mktemp -d)"
  "$tools/wheel" unpack --dest "$work" "$wheel" >/dev/null
  local tree=("$work"/*)
  local command=("$tree"/*.data/scripts/dududura-extract)
  if [[ ! -f "${command[0]}" ]]; then
    echo "wheels: no dududura-extract in $wheel" >&2
    return 1
  fi
  if [[ -d "$tree/dududura.libs" ]]; then
    local lib needed
    for lib in "$tree"/dududura.libs/*; do
      # auditwheel names a grafted copy NAME-HASH.so.VERSION.
      needed="$(basename "$lib" | sed -E 's/-[0-9a-f]{8}(\.so)/\1/')"
      "$tools/patchelf" --replace-needed "$needed" "$(basename "$lib")" "${command[0]}"
    done
    "$tools/patchelf" --set-rpath "\$ORIGIN/../lib/python$minor/site-packages/dududura.libs" \
      "${command[0]}"
  fi
  rm -f "$wheel"
  "$tools/wheel" pack --dest-dir "$(dirname "$wheel")" "$tree" >/dev/null
  rm -rf "$work"
}

for python in "${pythons[@]}"; do
  minor="$(_minor_of "$python")"
  venv="$(venv_dir "$python")"
  raw="$(mktemp -d)"
  echo "wheels: building the CPython $minor wheel (log: build/wheel-py$minor.log)" >&2
  # The environment's own build tools, so that the build folder is reused;
  # scikit-build-core takes its settings from SKBUILD_* variables (the pip of
  # the CPython 3.7 environment cannot pass them).
  if ! SKBUILD_BUILD_DIR="$root/build/wheel-py$minor" SKBUILD_CMAKE_DEFINE="DUDUDURA_PORTABLE=ON" \
       "$venv/bin/python" -m pip wheel --no-deps --no-build-isolation --disable-pip-version-check \
         -w "$raw" . >"build/wheel-py$minor.log" 2>&1; then
    tail -n 40 "build/wheel-py$minor.log" >&2
    echo "wheels: building the CPython $minor wheel failed" >&2
    exit 1
  fi
  "$tools/auditwheel" repair -w "$raw/repaired" "$raw"/dududura-*.whl \
    >>"build/wheel-py$minor.log" 2>&1 || {
    tail -n 20 "build/wheel-py$minor.log" >&2
    echo "wheels: auditwheel could not repair the CPython $minor wheel" >&2
    exit 1
  }
  for wheel in "$raw"/repaired/*.whl; do
    point_command_at_libs "$wheel" "$minor"
  done
  rm -f dist/dududura-*-cp"${minor/./}"-*.whl
  mv "$raw"/repaired/*.whl dist/
  rm -rf "$raw"
  ls dist/dududura-*-cp"${minor/./}"-*.whl
done
