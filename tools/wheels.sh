#!/usr/bin/env bash
# Builds portable wheels of dududura into dist/, one per CPython 3.7 to 3.13
# that pyenv has:
#   tools/wheels.sh                  every such interpreter
#   tools/wheels.sh --python 3.9     one of them (--reference: CPython 3.7)
#   tools/wheels.sh --arch aarch64   for 64-bit Arm instead of x86-64
#
# Each wheel is tagged manylinux2014 (glibc 2.17 and later). It is compiled by
# zig's clang for glibc 2.17 with libc++ linked statically, against abseil,
# simdjson, zlib, fmt and spdlog built from Debian's source packages for the
# same target (tools/portable-deps.sh): the module and dududura-extract need
# no shared library beyond glibc, libm, libpthread and libdl. auditwheel then
# checks the tag. Builds are incremental: the libraries once under
# build/portable-ARCH/prefix, the project once per interpreter under
# build/portable-ARCH/py3.X.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tools/interpreters.sh

usage() {
  echo "usage: tools/wheels.sh [--python X.Y | --reference] [--arch x86_64|aarch64]" >&2
  exit 2
}
arch=x86_64
wanted=""
while (($#)); do
  case "$1" in
    --python) wanted="${2:-}"; [[ -n "$wanted" ]] || usage; shift 2 ;;
    --reference) wanted="$(_minor_of "$(reference_python)")"; shift ;;
    --arch) arch="${2:-}"; shift 2 ;;
    *) usage ;;
  esac
done

bash tools/bootstrap.sh >&2
out="$(bash tools/portable-deps.sh --arch "$arch")"
tools="$root/.venv/wheel-tools/bin"
mkdir -p dist

# The interpreters to build for: CPython 3.7 to 3.13 from pyenv, or the one asked.
pythons=()
for python in $(_pythons); do
  minor="$(_minor_of "$python")"
  [[ -n "$wanted" && "$minor" != "$wanted" ]] && continue
  case "$minor" in 3.7 | 3.8 | 3.9 | 3.10 | 3.11 | 3.12 | 3.13) pythons+=("$python") ;; esac
done
if ((${#pythons[@]} == 0)); then
  echo "wheels: no CPython ${wanted:-3.7 to 3.13} found" >&2
  exit 1
fi

# The older name and the PEP 600 one (wheel sorts them so), for pip releases
# that know only one of them.
platform="manylinux2014_$arch"
tag="$platform.manylinux_2_17_$arch"
raw="$(mktemp -d)"
trap 'rm -rf "$raw"' EXIT
for python in "${pythons[@]}"; do
  minor="$(_minor_of "$python")"
  build="$out/py$minor"
  log="$out/py$minor.log"
  # A build environment per interpreter: scikit-build-core and the pybind11
  # release pinned for that interpreter.
  venv="$out/venv-py$minor"
  requirements="scikit-build-core>=0.10 $(pybind11_requirement "$python")"
  if [[ "$(cat "$venv/.requirements" 2>/dev/null)" != "$requirements" ]]; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
    # (the requirements split into words)
    "$venv/bin/python" -m pip install -q --disable-pip-version-check $requirements >&2
    echo "$requirements" >"$venv/.requirements"
  fi
  rm -rf "${raw:?}"/*
  cmake_args="-DCMAKE_TOOLCHAIN_FILE=$out/toolchain.cmake;-DDUDUDURA_PORTABLE=ON"
  cmake_args+=";-Dpybind11_DIR=$("$venv/bin/python" -m pybind11 --cmakedir)"
  if [[ "$arch" != "$(uname -m)" ]]; then
    # The module's name carries the target (the interpreter's headers serve:
    # CPython's layout is the same on every 64-bit Linux).
    suffix="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
    cmake_args+=";-DDUDUDURA_MODULE_SUFFIX=${suffix/$(uname -m)/$arch}"
  fi
  echo "wheels: building the CPython $minor wheel for $arch (log: $log)" >&2
  # scikit-build-core takes its settings from SKBUILD_* variables (the pip of
  # CPython 3.7 cannot pass them as options).
  if ! SKBUILD_BUILD_DIR="$build" \
       SKBUILD_CMAKE_ARGS="$cmake_args" \
       "$venv/bin/python" -m pip wheel --no-deps --no-build-isolation --disable-pip-version-check \
         -w "$raw" . >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "wheels: building the CPython $minor wheel failed" >&2
    exit 1
  fi
  # The build machine's tag becomes the platform's; auditwheel confirms that
  # nothing in the wheel needs more than that platform gives.
  "$tools/python" -m wheel tags --remove --platform-tag "$tag" "$raw"/dududura-*.whl >>"$log"
  wheel="$(ls "$raw"/dududura-*"$tag".whl)"
  "$tools/auditwheel" show "$wheel" >"$raw/show" 2>&1 || true
  cat "$raw/show" >>"$log"
  if ! tr '\n' ' ' <"$raw/show" | grep -q "consistent with the following platform tag: \"manylinux_2_17_$arch\""; then
    cat "$raw/show" >&2
    echo "wheels: auditwheel does not accept the CPython $minor wheel as $platform" >&2
    exit 1
  fi
  rm -f dist/dududura-*-cp"${minor/./}"-*"$arch".whl
  mv "$wheel" dist/
  ls dist/dududura-*-cp"${minor/./}"-*"$tag".whl
done
