"""Writes everything one build of dududura says about a set of inputs into a
folder, so that two builds (the portable wheel and the Debian build) can be
compared byte for byte with `diff -r`:

    python outputs.py --python PY --extract EXE [--pythonpath DIR] \
        --records BENCH.jsonl OUT

For the module (imported by PY, from DIR when given): every line Extract
returns for every record, or the exception's kind and text, with the library's
log lines, for each schema with hashes and with dense indices; a few FeaHash
calls; and the load errors of broken schema files. For the command EXE: its
lines, its stderr and its exit status, with each option that changes them.
Time stamps, durations and object addresses, which differ from run to run,
are masked.
Inputs are named by the same absolute paths for every build, and what a run
writes by paths relative to the output folder, so that messages match.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What differs from run to run: time stamps, the summary's seconds, and the
# addresses in the texts of Python objects.
VARYING = [
    (re.compile(rb"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ", re.M), b"[TIME] "),
    (re.compile(rb", \d+\.\d\d s$", re.M), b", SECONDS s"),
    (re.compile(rb" at 0x[0-9a-f]+"), b" at ADDRESS"),
]


def steady(text):
    for pattern, replacement in VARYING:
        text = pattern.sub(replacement, text)
    return text

# (name, schema, label field, record files)
SETS = [
    ("example", "examples/schema.conf", "click", ["examples/records.jsonl"]),
    ("hostile", "tests/wheel/hostile.schema", "y", ["tests/wheel/hostile.jsonl"]),
    ("hostile-example", "examples/schema.conf", "click", ["tests/wheel/hostile.jsonl"]),
]
BROKEN_SCHEMAS = [
    "a 1 10\n",
    "a x 10 0\n",
    "a 1 ten 0\n",
    "a 1 10 0 extra\n",
    "a 1 0 0\n",
    "a 1 -5 0\n",
    "a 99999999999 10 0\n",
    "a 1 10 0\na 2 10 0\n",
    "a 1 10 0\nb 1 10 1\n",
    "a 1 10 0\n\nb 2 10 0\n",
    "a  1 10 0\n",
    "a 1 10 7\n",
    "a 1 10000000000000000000 0\n",
    "",
]

MODULE_SCRIPT = r'''
import sys
import dududura

def say(*parts):
    sys.stdout.flush()
    print(*parts, flush=True)

def attempt(what, call):
    try:
        say(what, repr(call()))
    except Exception as error:
        say(what, type(error).__name__, repr(str(error)))

schema, label, records = sys.argv[1], sys.argv[2], sys.argv[3:]
texts = []
for path in records:
    with open(path, "rb") as handle:
        texts.extend(line.rstrip(b"\n").decode("utf-8", "surrogateescape")
                     for line in handle)
for index in (False, True):
    say("== index", index)
    try:
        extractor = dududura.LibsvmExtractor(schema, label, index)
    except Exception as error:
        say("load", type(error).__name__, repr(str(error)))
        continue
    for number, text in enumerate(texts, 1):
        try:
            line = extractor.Extract(text)
        except Exception as error:
            say(number, type(error).__name__, repr(str(error)))
        else:
            say(number, repr(line))
try:
    fea_hash = dududura.FeaHash(schema)
except Exception as error:
    say("FeaHash", type(error).__name__, repr(str(error)))
else:
    for value in ("paris", "", "caf\u00e9", 7, -3, 2.5, 1e30, [1, 2], ["a", "b"],
                  [0.5, -0.0, 3.25, 1e-40], [], "x" * 300):
        for name in ("city", "interests", "user_age", "user_embedding", "a", "v", "n", "none"):
            attempt("FeaRegister %s %r" % (name, value), lambda: fea_hash.FeaRegister(name, value))
    for code in (1030000123, 0, -1, 10100000, 999999999999):
        attempt("FeaHash2FeaName %d" % code, lambda: fea_hash.FeaHash2FeaName(code))
'''


def run(command, env, out_path, stdin=None):
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=stdin, cwd=os.path.dirname(out_path))
    with open(out_path, "wb") as handle:
        handle.write(steady(result.stdout))
        handle.write(b"\n--- stderr\n")
        handle.write(steady(result.stderr))
        handle.write(b"\n--- exit %d\n" % result.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", required=True)
    parser.add_argument("--extract", required=True)
    parser.add_argument("--pythonpath")
    parser.add_argument("--records", required=True, help="bench records (JSON lines)")
    parser.add_argument("out")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    env = dict(os.environ, LC_ALL="C")
    if args.pythonpath:
        env["PYTHONPATH"] = os.path.abspath(args.pythonpath)
    else:
        env.pop("PYTHONPATH", None)
    args.out = os.path.abspath(args.out)
    args.extract = os.path.abspath(args.extract)
    if os.sep in args.python:
        args.python = os.path.abspath(args.python)
    sets = [(name, os.path.join(ROOT, schema), label, [os.path.join(ROOT, r) for r in records])
            for name, schema, label, records in SETS]
    sets.append(("bench", os.path.join(ROOT, "bench/criteo.schema"), "label",
                 [os.path.abspath(args.records)]))
    hostile = os.path.join(ROOT, "tests/wheel/hostile.jsonl")
    os.makedirs(os.path.join(args.out, "broken"), exist_ok=True)
    for number, text in enumerate(BROKEN_SCHEMAS):
        path = os.path.join("broken", "schema-%d.conf" % number)
        with open(os.path.join(args.out, path), "w") as handle:
            handle.write(text)
        sets.append(("broken-%d" % number, path, "y", [hostile]))

    for name, schema, label, records in sets:
        out = os.path.join(args.out, name)
        run([args.python, "-c", MODULE_SCRIPT, schema, label] + records, env, out + ".module")
        for option_name, options in [("plain", []), ("index", ["--index"]),
                                     ("j2", ["-j", "2"])]:
            run([args.extract, "--schema", schema, "--label", label] + options + records,
                env, "%s.extract-%s" % (out, option_name))
        # Rejects and the two reports go to files of their own.
        reports = name + ".reports"
        run([args.extract, "--schema", schema, "--label", label, "-j", "2",
             "--rejects", reports + ".rejects", "--stats", reports + ".stats",
             "--vocab", reports + ".vocab", "-o", reports + ".svm"] + records,
            env, out + ".extract-reports")
        # The same records on standard input.
        with open(records[0], "rb") as stdin:
            run([args.extract, "--schema", schema, "--label", label, "--index", "-"],
                env, out + ".extract-stdin", stdin=stdin)


if __name__ == "__main__":
    main()
