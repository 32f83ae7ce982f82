#!/usr/bin/env bash
# Checks the source distribution: `python -m build --sdist` makes it; unpacked,
# it configures and builds the command-line tool against the Debian packages;
# and where the C++ libraries are missing, configuring stops with one message
# that names each of them with its Debian, Fedora and Homebrew packages.
#   tests/wheel/sdist.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "sdist check: $*" >&2
  exit 1
}

"$root/.venv/wheel-tools/bin/python" -m build --sdist -o "$work" "$root" >"$work/build.log" 2>&1 ||
  { tail -n 20 "$work/build.log" >&2; fail "python -m build --sdist failed"; }
sdist=("$work"/dududura-*.tar.gz)
tar -xzf "${sdist[0]}" -C "$work"
tree=("$work"/dududura-*/)
echo "sdist check: $(basename "${sdist[0]}") made"

# With the libraries: the tool builds from the unpacked sources alone.
cmake -S "${tree[0]}" -B "$work/with" -G Ninja -DDUDUDURA_BUILD_MODULE=OFF \
  -DDUDUDURA_BUILD_TESTS=OFF >"$work/with.log" 2>&1 || { cat "$work/with.log" >&2; fail "configuring failed"; }
cmake --build "$work/with" --target dududura-extract >"$work/with.log" 2>&1 ||
  { tail -n 30 "$work/with.log" >&2; fail "building the tool from the sdist failed"; }
echo "sdist check: dududura-extract builds from it"

# Without them: every library is named at once, with its packages. Searches
# are confined to an empty folder, as on a machine without the packages.
mkdir -p "$work/nothing"
if cmake -S "${tree[0]}" -B "$work/without" -G Ninja -DDUDUDURA_BUILD_MODULE=OFF \
     -DCMAKE_FIND_ROOT_PATH="$work/nothing" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
     -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
     >"$work/without.log" 2>&1; then
  fail "configuring without the libraries succeeded"
fi
[[ "$(grep -c '^CMake Error' "$work/without.log")" == 1 ]] ||
  { cat "$work/without.log" >&2; fail "configuring without the libraries gave more than one error"; }
for line in \
  "nlohmann_json: Debian/Ubuntu nlohmann-json3-dev, Fedora json-devel, Homebrew nlohmann-json" \
  "absl: Debian/Ubuntu libabsl-dev, Fedora abseil-cpp-devel, Homebrew abseil" \
  "simdjson: Debian/Ubuntu libsimdjson-dev, Fedora simdjson-devel, Homebrew simdjson" \
  "ZLIB: Debian/Ubuntu zlib1g-dev, Fedora zlib-devel, Homebrew zlib"; do
  grep -qF "$line" "$work/without.log" || { cat "$work/without.log" >&2; fail "no line '$line'"; }
done
echo "sdist check: without the libraries, configuring names each one and its packages"
