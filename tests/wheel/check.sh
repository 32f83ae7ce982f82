#!/usr/bin/env bash
# Checks a wheel as a user gets it: installs it into a fresh virtual
# environment of the given interpreter, then
#   1. ldd: the module and dududura-extract resolve every library, and none
#      outside glibc, libstdc++, libgcc and libm except the wheel's own copies
#      in dududura.libs/ (no spdlog, fmt, abseil, simdjson or zlib of the
#      machine);
#   2. imports the module from outside the work tree and runs the bundled
#      example (examples/extract.py), whose lines must equal those of the
#      installed dududura-extract on the same records;
#   3. the type stubs are installed and mypy (from .venv/wheel-tools) reads
#      them: a correct use passes, a wrong one is caught.
#   tests/wheel/check.sh PYTHON WHEEL
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
python="$1"
wheel="$2"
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

# 1. Shared libraries. The command in bin/ is a launcher of the executable
#    that auditwheel moved next to the module.
executable="$site/dududura.scripts/dududura-extract"
[[ -f "$executable" ]] || executable="$command"
allowed='^(linux-vdso\.so|ld-linux-x86-64\.so|libc\.so|libm\.so|libstdc\+\+\.so|libgcc_s\.so|libpthread\.so|libdl\.so|librt\.so)'
for binary in "${module[0]}" "$executable"; do
  ldd "$binary" >"$work/ldd" || fail "ldd $binary failed"
  if grep -q "not found" "$work/ldd"; then
    cat "$work/ldd" >&2
    fail "$(basename "$binary") misses a library"
  fi
  while read -r name _ path _; do
    [[ "$name" =~ $allowed ]] && continue
    [[ "$name" == /* && "$name" =~ /ld-linux ]] && continue
    [[ "$(readlink -f "$path")" == "$(readlink -f "$site")/dududura.libs/"* ]] && continue
    cat "$work/ldd" >&2
    fail "$(basename "$binary") needs $name from $path"
  done <"$work/ldd"
done
echo "wheel check: $(basename "${module[0]}") and dududura-extract need no library of the machine beyond glibc, libstdc++, libgcc and libm"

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

# 3. Type stubs.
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
