#!/usr/bin/env bash
# Checks a wheel as a user gets it: installs it into a fresh virtual
# environment of the given interpreter, then
#   1. the module and dududura-extract need no shared library beyond glibc,
#      libm, libpthread and libdl, no glibc symbol newer than the wheel's
#      platform allows (2.17 for manylinux2014), and no libstdc++ or libgcc_s
#      symbol at all;
#   2. imports the module from outside the work tree and runs the bundled
#      example (examples/extract.py), whose lines must equal those of the
#      installed dududura-extract on the same records;
#   3. with a build folder of the Debian build (tools/test.sh's build/py3.X),
#      the wheel's module and command say exactly what that build's say, byte
#      for byte, on the example, the bench records and a hostile corpus
#      (tests/wheel/outputs.py): lines, log lines, error texts, reports;
#   4. a `pip install --user` of the wheel gives a dududura-extract that runs;
#   5. the type stubs are installed and mypy (from .venv/wheel-tools) reads
#      them: a correct use passes, a wrong one is caught.
#   tests/wheel/check.sh PYTHON WHEEL [DEBIAN_BUILD_FOLDER]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
python="$1"
wheel="$2"
debian_build="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "wheel check: $*" >&2
  exit 1
}

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-deps --disable-pip-version-check "$wheel"
site="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
module=("$site"/dududura.*.so)
command="$work/venv/bin/dududura-extract"
[[ -f "${module[0]}" ]] || fail "no module in $site"
[[ -x "$command" ]] || fail "no dududura-extract in $work/venv/bin"

# 1. Shared libraries and symbol versions.
executable="$command"
platform_glibc=2.17
for binary in "${module[0]}" "$executable"; do
  name="$(basename "$binary")"
  readelf -d "$binary" >"$work/dynamic" || fail "readelf $binary failed"
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$work/dynamic" | while read -r library; do
    [[ "$library" =~ ^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-[a-z0-9-]+\.so\.[12])$ ]] ||
      fail "$name needs $library"
  done
  readelf -V "$binary" | sed -n 's/.*Name: \([A-Za-z_]*[0-9.]*\).*/\1/p' | sort -u >"$work/versions"
  while read -r version; do
    case "$version" in
      GLIBC_PRIVATE) fail "$name needs GLIBC_PRIVATE" ;;
      GLIBC_*)
        newest="$(printf '%s\n%s\n' "${version#GLIBC_}" "$platform_glibc" | sort -V | tail -n 1)"
        [[ "$newest" == "$platform_glibc" ]] || fail "$name needs $version, newer than glibc $platform_glibc" ;;
      GLIBCXX_* | CXXABI_* | GCC_*) fail "$name needs $version of libstdc++ or libgcc_s" ;;
    esac
  done <"$work/versions"
  ldd "$binary" >"$work/ldd" 2>&1 || true
  if grep -q "not found" "$work/ldd"; then
    cat "$work/ldd" >&2
    fail "$name misses a library"
  fi
done
echo "wheel check: $(basename "${module[0]}") and dududura-extract need only glibc $platform_glibc, libm, libpthread and libdl"

# 2. Import, the bundled example, and the command on the same records.
cp -r "$root/examples" "$work/examples"
(cd "$work" && "$work/venv/bin/python" -c 'import dududura, sys; assert dududura.__file__.startswith(sys.argv[1]), dududura.__file__' "$site") ||
  fail "import dududura did not load the installed module"
(cd "$work" && "$work/venv/bin/python" examples/extract.py --index) | grep -v '^\[' >"$work/example.svm"
(cd "$work" && "$command" --schema examples/schema.conf --label click --index --quiet \
  examples/records.jsonl) >"$work/command.svm" 2>"$work/command.err"
[[ -s "$work/example.svm" ]] || fail "the example wrote no line"
cmp -s "$work/example.svm" "$work/command.svm" ||
  fail "the example's lines differ from dududura-extract's"
echo "wheel check: the example and dududura-extract write the same $(wc -l <"$work/example.svm") lines"

# 3. The same bytes as the Debian build.
if [[ -n "$debian_build" ]]; then
  debian_module_dir="$(dirname "$(ls "$debian_build"/dududura.*.so | head -n 1)")"
  "$python" "$root/bench/gen_criteo.py" --records 20000 --seed 7 -o "$work/bench.jsonl"
  "$python" "$root/tests/wheel/outputs.py" --python "$work/venv/bin/python" --extract "$command" \
    --records "$work/bench.jsonl" "$work/outputs/wheel"
  "$python" "$root/tests/wheel/outputs.py" --python "$python" --pythonpath "$debian_module_dir" \
    --extract "$debian_build/tools/dududura-extract" --records "$work/bench.jsonl" "$work/outputs/debian"
  if ! diff -r "$work/outputs/debian" "$work/outputs/wheel" >"$work/outputs.diff"; then
    head -n 60 "$work/outputs.diff" >&2
    fail "the wheel and the Debian build in $debian_build say different things"
  fi
  echo "wheel check: the wheel says byte for byte what the Debian build says ($(ls "$work/outputs/wheel" | wc -l) outputs)"
fi

# 4. A user install: the command runs from the user's scripts folder.
PYTHONUSERBASE="$work/user" "$python" -m pip install -q --user --no-deps \
  --disable-pip-version-check --no-warn-script-location "$wheel" ||
  fail "pip install --user failed"
PYTHONUSERBASE="$work/user" "$work/user/bin/dududura-extract" --schema "$root/examples/schema.conf" \
  --label click --quiet "$root/examples/records.jsonl" >"$work/user.svm" ||
  fail "dududura-extract of a --user install failed"
cmp -s "$work/user.svm" <(cd "$work" && "$command" --schema examples/schema.conf --label click \
  --quiet examples/records.jsonl) || fail "the --user install's dududura-extract writes other lines"
echo "wheel check: dududura-extract of a --user install runs"

# 5. Type stubs.
for stub in dududura.pyi dududura-stubs/__init__.pyi dududura-stubs/py.typed; do
  [[ -f "$site/$stub" ]] || fail "no $stub in the wheel"
done
mypy=("$root/.venv/wheel-tools/bin/mypy" --python-executable "$work/venv/bin/python"
      --cache-dir "$root/build/mypy-cache" --no-error-summary)
cat >"$work/good.py" <<'EOF'
import dududura

extractor = dududura.LibsvmExtractor("schema.conf", "click", True)
line: str = extractor.Extract('{"click": 1}')
hashes: list = dududura.FeaHash("schema.conf").FeaRegister("city", ["paris", "rome"])
EOF
cat >"$work/bad.py" <<'EOF'
import dududura

count: int = dududura.LibsvmExtractor("schema.conf", "click", True).Extract("{}")
EOF
(cd "$work" && "${mypy[@]}" good.py) || fail "mypy rejects a correct use of the stubs"
if (cd "$work" && "${mypy[@]}" bad.py) >"$work/mypy.out"; then
  fail "mypy does not see the stubs: it accepts a str result as int"
fi
grep -q 'Incompatible types in assignment (expression has type "str", variable has type "int")' \
  "$work/mypy.out" || { cat "$work/mypy.out" >&2; fail "mypy failed otherwise"; }
echo "wheel check: mypy reads the installed stubs"
