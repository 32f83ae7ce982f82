"""The dududura-extract command: JSON-lines files in, libsvm lines out.

The binary comes from the DUDUDURA_EXTRACT environment variable (set by the
build's test run), else from PATH; without either the tests are skipped.
Every run goes through subprocess, so a crash shows as a failure.
"""
import contextlib
import gzip
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import dududura

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

SCHEMA = """\
city 101 1000 0
tags 102 50 0
price 103 1 1
age 104 1 1
emb 105 4 2
"""

SUMMARY = re.compile(
    r"(\d+) records read, (\d+) written, (\d+) rejected, "
    r"(\d+) blank lines skipped"
)


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("DUDUDURA_EXTRACT") or shutil.which("dududura-extract")
    if not path:
        pytest.skip(
            "dududura-extract not found: build it (DUDUDURA_BUILD_TOOLS) and "
            "set DUDUDURA_EXTRACT, or put it on PATH"
        )
    return path


def run(binary, args, stdin=b"", **options):
    return subprocess.run(
        [binary] + [str(arg) for arg in args],
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=options.pop("timeout", 300),
        **options
    )


def expected_lines(extractor, lines):
    """What Extract gives for each non-blank line, one line each."""
    return "".join(
        extractor.Extract(line) + "\n" for line in lines if line.strip(" \t\r")
    ).encode()


def random_record(rng, cities):
    record = {}
    if rng.random() < 0.95:
        record["click"] = rng.choice([0, 1, 1, 0.5, -1])
    if rng.random() < 0.9:
        record["city"] = rng.choice(cities)
    if rng.random() < 0.5:
        record["tags"] = rng.choice(
            [rng.sample(["a", "b", "c", "dé", "e f"], rng.randint(1, 3)), 7, None]
        )
    if rng.random() < 0.8:
        record["price"] = rng.choice(
            [round(rng.uniform(0, 500), 3), rng.randint(0, 99), "12.5"]
        )
    if rng.random() < 0.7:
        record["age"] = rng.randint(18, 90)
    if rng.random() < 0.6:
        record["emb"] = [round(rng.gauss(0, 1), 4) for _ in range(4)]
    if rng.random() < 0.2:
        record["other"] = {"nested": [1, 2]}
    return record


def record_lines(count, seed=7):
    """JSON lines with blank and white-space lines and some CRLF endings."""
    rng = random.Random(seed)
    cities = ["city-%d" % i for i in range(300)] + ["São Paulo", "東京", ""]
    lines = []
    for i in range(count):
        record = random_record(rng, cities)
        if (i // 1000) % 2 == 0:
            # Slow stretches: with -j, later batches finish first.
            record["tags"] = ["t%d" % rng.randint(0, 10 ** 6) for _ in range(100)]
        line = json.dumps(record, ensure_ascii=i % 2 == 0)
        if i % 13 == 0:
            line += "\r"
        lines.append(line)
        if i % 97 == 0:
            lines.append("")
        if i % 89 == 0:
            lines.append(" \t\r")
    return lines


def write_lines(path, lines, compress=False):
    """Joins `lines` with newlines; the last line has none."""
    data = "\n".join(lines).encode()
    path.write_bytes(gzip.compress(data, compresslevel=1) if compress else data)
    return path


class Dataset:
    def __init__(self, directory, schema_text, lines, label="click"):
        self.schema = directory / "schema.conf"
        self.schema.write_text(schema_text)
        self.lines = lines
        self.label = label
        self.path = write_lines(directory / "records.jsonl", lines)
        self._expected = {}

    def extractor(self, index):
        return dududura.LibsvmExtractor(str(self.schema), self.label, index)

    def expected(self, index, lines=None):
        if lines is not None:
            return expected_lines(self.extractor(index), lines)
        if index not in self._expected:
            self._expected[index] = expected_lines(self.extractor(index), self.lines)
        return self._expected[index]

    def args(self, index):
        return ["--schema", self.schema, "--label", self.label] + (
            ["--index"] if index else []
        )


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    # Several batches of the reader, so that -j really spreads the work.
    return Dataset(tmp_path_factory.mktemp("generated"), SCHEMA, record_lines(6000))


def inputs_for(mode, dataset, directory):
    """(input arguments, stdin bytes) that feed the whole dataset."""
    data = dataset.path.read_bytes()
    if mode == "file":
        return [dataset.path], b""
    if mode == "gz":
        # Two gzip members one after the other, as `cat a.gz b.gz` makes.
        path = directory / "records.jsonl.gz"
        half = len(data) // 2
        path.write_bytes(gzip.compress(data[:half], 1) + gzip.compress(data[half:], 1))
        return [path], b""
    if mode == "stdin":
        return [], data
    if mode == "gz-stdin":
        return ["-"], gzip.compress(data, compresslevel=1)
    assert mode == "several"
    # A plain file, a compressed one and stdin, split at line boundaries.
    lines = dataset.lines
    first = write_lines(directory / "part1.jsonl", lines[:1500])
    second = write_lines(directory / "part2.jsonl.gz", lines[1500:4000], True)
    return [first, second, "-"], "\n".join(lines[4000:]).encode()


@pytest.mark.parametrize("index", [False, True], ids=["hash", "index"])
@pytest.mark.parametrize(
    "mode,jobs",
    [
        ("file", 1),
        ("file", 2),
        ("file", 4),
        ("gz", 2),
        ("stdin", 4),
        ("gz-stdin", 1),
        ("several", 4),
    ],
    ids=["file-j1", "file-j2", "file-j4", "gz-j2", "stdin-j4", "gz-stdin-j1",
         "several-j4"],
)
def test_output_is_extract_line_by_line(binary, dataset, tmp_path, mode, jobs, index):
    inputs, stdin = inputs_for(mode, dataset, tmp_path)
    result = run(binary, dataset.args(index) + ["-j", jobs] + inputs, stdin)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == dataset.expected(index)


def test_output_file_and_bundled_example(binary, tmp_path):
    schema, records = EXAMPLES / "schema.conf", EXAMPLES / "records.jsonl"
    if not (schema.is_file() and records.is_file()):
        pytest.skip("no bundled example in %s" % EXAMPLES)
    lines = records.read_text(encoding="utf-8").split("\n")
    for index in (False, True):
        extractor = dududura.LibsvmExtractor(str(schema), "click", index)
        out = tmp_path / "out.svm"
        args = ["--schema", schema, "--label", "click", "-o", out, records]
        result = run(binary, args + (["--index"] if index else []))
        assert result.returncode == 0, result.stderr.decode()
        assert result.stdout == b""
        assert out.read_bytes() == expected_lines(extractor, lines)


def test_truncated_gzip_keeps_the_lines_before_the_fault(binary, dataset, tmp_path):
    data = gzip.compress(dataset.path.read_bytes(), compresslevel=1)
    path = tmp_path / "cut.jsonl.gz"
    path.write_bytes(data[: len(data) // 2])
    result = run(binary, dataset.args(False) + ["-j", 2, path])
    assert result.returncode == 1
    assert "cannot read %s" % path in result.stderr.decode()
    assert result.stdout.endswith(b"\n")
    assert dataset.expected(False).startswith(result.stdout)


def error_text(extractor, line):
    try:
        extractor.Extract(line)
    except Exception as error:  # the library's own text, as Python sees it
        return str(error)
    raise AssertionError("%r did not fail" % line)


# (bad record, its error text or None for the text Python reports, feeding)
STOP_CASES = [
    pytest.param('{"click": 1, "city": "x"', None, "files", id="parse-error"),
    pytest.param('{"click": 1, "city": []}', "field 'city': `json_val` error",
                 "stdin", id="c-string-on-stdin"),
    pytest.param('{"click": 1, "price": "cheap"}',
                 "field 'price': 'cheap' is not a number", "files", id="std-exception"),
    pytest.param('{"click": 1, "emb": []}',
                 "field 'emb': a vector of 4 numbers is expected, got an empty list",
                 "stdin", id="empty-vector"),
    pytest.param('[{"click": 1, "city": "x"}, {"click": 0}]',
                 "a record must be a JSON object, got an array", "files",
                 id="array-of-records"),
]


@pytest.mark.parametrize("bad,text,feeding", STOP_CASES)
def test_failing_record_stops_the_run(binary, dataset, tmp_path, bad, text, feeding):
    good = dataset.lines
    if text is None:
        text = error_text(dataset.extractor(False), bad)
    # The bad record is line 1501 of the second input, after blank lines and
    # more than one batch of records.
    first, second = good[:1000], good[1000:2500] + [bad] + good[2500:3000]
    if feeding == "files":
        name = str(write_lines(tmp_path / "second.jsonl", second))
        inputs = [write_lines(tmp_path / "first.jsonl", first), name]
        stdin = b""
    else:
        name = "<stdin>"
        inputs = [write_lines(tmp_path / "first.jsonl", first), "-"]
        stdin = "\n".join(second).encode()

    result = run(binary, dataset.args(False) + ["-j", 4] + inputs, stdin)

    assert result.returncode == 2
    assert "%s:1501: %s" % (name, text) in result.stderr.decode().splitlines()
    before = dataset.expected(False, first + good[1000:2500])
    assert result.stdout == before


def test_failing_record_stops_a_run_whose_stdin_stays_open(binary, dataset):
    process = subprocess.Popen(
        [binary] + [str(arg) for arg in dataset.args(False)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        process.stdin.write(b'{"click": 1}\n{"click": \n')
        process.stdin.flush()
        # The writer end stays open: the run must end by itself.
        returncode = process.wait(timeout=120)
        assert returncode == 2
        assert process.stdout.read() == b"1.000000 \n"
        assert "<stdin>:2: [json.exception.parse_error.101]" in process.stderr.read().decode()
    finally:
        if process.poll() is None:
            process.kill()
        process.stdin.close()
        process.wait()


def test_rejects_file_collects_failing_records(binary, dataset, tmp_path):
    good = dataset.lines[:3000]
    bad = [
        '{"click": 1, "city": "x"',
        '{"click": 1, "emb": [1, 2]}\r',
        '{"click": 0, "city": []}',
        "not json at all",
    ]
    lines, positions = list(good), []
    for k, line in enumerate(bad):
        position = 400 + 700 * k
        lines.insert(position, line)
        positions.append(position + 1)
    path = write_lines(tmp_path / "mixed.jsonl", lines)
    rejects = tmp_path / "rejects.jsonl"

    result = run(binary, dataset.args(True) + ["-j", 2, "--rejects", rejects, path])

    assert result.returncode == 3, result.stderr.decode()
    assert result.stdout == dataset.expected(True, good)
    # Verbatim, in input order, a carriage return included.
    assert rejects.read_bytes() == "".join(line + "\n" for line in bad).encode()
    stderr = result.stderr.decode().splitlines()
    reported = [line for line in stderr if line.startswith(str(path) + ":")]
    assert [line.split(":")[1] for line in reported] == [str(p) for p in positions]
    assert reported[2] == "%s:%d: field 'city': `json_val` error" % (path, positions[2])
    blank = sum(1 for line in good if not line.strip(" \t\r"))
    records = len(good) - blank + len(bad)
    assert SUMMARY.search(result.stderr.decode()).groups() == (
        str(records), str(records - len(bad)), str(len(bad)), str(blank))

    clean = run(binary, dataset.args(True) + ["--rejects", rejects, dataset.path])
    assert clean.returncode == 0
    assert rejects.read_bytes() == b""


def test_quiet_run_has_no_summary_and_blank_input_no_output(binary, dataset, tmp_path):
    # Three blank lines, the last one ended by the end of the file.
    blank = write_lines(tmp_path / "blank.jsonl", ["", "  ", "\t\r"])
    result = run(binary, dataset.args(False) + [blank])
    assert (result.returncode, result.stdout) == (0, b"")
    assert SUMMARY.search(result.stderr.decode()).groups() == ("0", "0", "0", "3")

    quiet = run(binary, dataset.args(False) + ["--quiet", dataset.path])
    assert quiet.returncode == 0
    assert quiet.stdout == dataset.expected(False)
    assert quiet.stderr == b""


# (arguments, a text the error names); {out} holds "keep" beforehand and must
# keep it, and no file may appear.
SETUP_ERRORS = [
    pytest.param(["--schema", "{tmp}/nope.conf", "-o", "{out}", "{input}"],
                 "nope.conf", id="missing-schema"),
    pytest.param(["--schema", "{tmp}", "-o", "{out}", "{input}"],
                 "Is a directory", id="schema-is-a-directory"),
    pytest.param(["--schema", "{tmp}/slot_digits.conf", "-o", "{out}", "{input}"],
                 "Slot ID illegal.", id="schema-fails-to-load"),
    pytest.param(["--schema", "{tmp}/short.conf", "-o", "{out}", "{input}"],
                 "short.conf", id="schema-line-too-short"),
    pytest.param(["--schema", "{tmp}/number.conf", "-o", "{out}", "{input}"],
                 "number.conf:3: field 3 (bucket size) 'ten' is not a number (stoi)",
                 id="schema-number-names-line-and-field"),
    pytest.param(["--schema", "{tmp}/slot_digits.conf", "-o", "{out}", "{input}"],
                 "slot_digits.conf:2: field 2 (slot id) '1010'",
                 id="schema-slot-id-names-line-and-field"),
    pytest.param(["--schema", "{schema}", "-o", "{out}", "--rejects", "-",
                  "{input}"], "--rejects -", id="rejects-to-stdout"),
    pytest.param(["--schema", "{schema}", "--rejects", "/dev/stdout", "{input}"],
                 "is stdout", id="rejects-to-dev-stdout"),
    pytest.param(["--schema", "{schema}", "-o", "{out}", "--rejects",
                  "{tmp}/rejects.jsonl", "{input}", "{tmp}/nope.jsonl"],
                 "nope.jsonl", id="missing-input"),
    pytest.param(["--schema", "{schema}", "-o", "{out}", "{tmp}"],
                 "Is a directory", id="input-is-a-directory"),
    pytest.param(["--schema", "{schema}", "--rejects", "{tmp}/rejects.jsonl",
                  "-o", "{tmp}/no/such/dir/out.svm", "{input}"],
                 "out.svm", id="unwritable-output"),
    pytest.param(["--schema", "{schema}", "-o", "{tmp}/new.svm", "--rejects",
                  "{tmp}", "{input}"], "rejects", id="unwritable-rejects-file"),
    pytest.param(["--schema", "{schema}", "-o", "{input}", "{input}"],
                 "also the input", id="output-is-an-input"),
    pytest.param(["--schema", "{schema}", "-j", "0", "{input}"], "jobs",
                 id="bad-option"),
    pytest.param(["--schema", "{schema}", "-o", "{out}", "--vocab", "-",
                  "{input}"], "--vocab -", id="vocab-to-stdout"),
    pytest.param(["--schema", "{schema}", "--stats", "/dev/stdout", "{input}"],
                 "is stdout", id="stats-to-dev-stdout"),
    pytest.param(["--schema", "{schema}", "-o", "{out}", "--stats", "{out}",
                  "{input}"], "also the output", id="stats-is-the-output"),
    pytest.param(["--schema", "{schema}", "-o", "{tmp}/new.svm", "--vocab",
                  "{tmp}/v.tsv", "--stats", "{tmp}/v.tsv", "{input}"],
                 "also the file of another option", id="stats-is-the-vocabulary"),
    pytest.param(["--schema", "{schema}", "--vocab", "{input}", "{input}"],
                 "also the input", id="vocabulary-is-an-input"),
    pytest.param(["--schema", "{schema}", "--vocab-min-count", "2", "{input}"],
                 "--vocab", id="min-count-without-vocabulary"),
    pytest.param(["--schema", "{schema}", "--vocab", "{tmp}/v.tsv",
                  "--vocab-min-count", "0", "{input}"], "--vocab-min-count",
                 id="min-count-zero"),
]


@pytest.mark.parametrize("args,named", SETUP_ERRORS)
def test_setup_errors_stop_before_any_work(binary, dataset, tmp_path, args, named):
    (tmp_path / "slot_digits.conf").write_text("a 101 10 0\nb 1010 10 0\n")
    (tmp_path / "short.conf").write_text("a 101 10 0\nb 102 10\n")
    (tmp_path / "number.conf").write_text("a 101 10 0\n\nb 102 ten 0\n")
    shutil.copy(str(dataset.path), str(tmp_path / "input.jsonl"))
    out = tmp_path / "out.svm"
    out.write_text("keep\n")
    before = sorted(tmp_path.iterdir())
    paths = dict(tmp=tmp_path, out=out, input=tmp_path / "input.jsonl",
                 schema=dataset.schema)

    # In tmp_path: a file that the run creates by mistake (such as one named
    # "-") shows up there.
    result = run(binary, ["--label", "click"] + [a.format(**paths) for a in args],
                 cwd=str(tmp_path))

    assert result.returncode == 1
    assert result.stdout == b""
    assert named in result.stderr.decode()
    assert sorted(tmp_path.iterdir()) == before
    assert out.read_text() == "keep\n"
    assert (tmp_path / "input.jsonl").read_bytes() == dataset.path.read_bytes()


@pytest.mark.parametrize(
    "schema_text,index,warned",
    [
        ("city 10001 100000 0\nprice 10002 1 1\n", False, True),
        ("city 10001 100000 0\nprice 10002 1 1\n", True, False),
        (SCHEMA, False, False),
    ],
    ids=["large-ids", "large-ids-with-index", "small-ids"],
)
def test_warning_for_ids_beyond_32_bits(binary, tmp_path, schema_text, index, warned):
    path = tmp_path / "schema.conf"
    path.write_text(schema_text)
    args = ["--schema", path, "--label", "click"] + (["--index"] if index else [])
    result = run(binary, args, b'{"click": 1, "city": "x", "price": 2}\n')
    assert result.returncode == 0
    warnings = [
        line for line in result.stderr.decode().splitlines()
        if "[warning]" in line and "2147483647" in line
    ]
    if warned:
        # The largest id: slot 10002, bucket 0, at the six-digit code width.
        assert len(warnings) == 1
        assert "10002000000" in warnings[0] and "--index" in warnings[0]
    else:
        assert warnings == []


def test_output_trains_a_scikit_learn_model(binary, tmp_path):
    datasets = pytest.importorskip("sklearn.datasets")
    linear_model = pytest.importorskip("sklearn.linear_model")
    rng = random.Random(11)
    colors = ["red", "green", "blue", "yellow", "black", "white", "orange", "pink"]
    lines = []
    for _ in range(2000):
        color = rng.choice(colors)
        x, y = rng.gauss(0, 1), rng.gauss(0, 1)
        label = int(color in ("red", "blue", "white", "pink"))
        if rng.random() < 0.05:
            label = 1 - label
        lines.append(json.dumps({"label": label, "color": color, "x": x, "y": y}))
    schema = tmp_path / "schema.conf"
    schema.write_text("color 11 1000 0\nx 12 1 1\ny 13 1 1\n")
    out = tmp_path / "train.svm"
    result = run(binary, ["--schema", schema, "--label", "label", "--index",
                          "-o", out, write_lines(tmp_path / "in.jsonl", lines)])
    assert result.returncode == 0, result.stderr.decode()

    features, labels = datasets.load_svmlight_file(str(out))
    assert features.shape[0] == 2000 and set(labels) == {0.0, 1.0}
    model = linear_model.LogisticRegression(max_iter=1000)
    model.fit(features[:1500], labels[:1500])
    assert model.score(features[1500:], labels[1500:]) > 0.8


def temporaries(directory):
    return sorted(p.name for p in directory.iterdir() if ".tmp-" in p.name)


@contextlib.contextmanager
def feeding(fifo, source):
    """A writer process copying `source` into the named pipe `fifo`; killed
    on the way out if it has not ended."""
    writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', str(source), str(fifo)])
    try:
        yield writer
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()


def test_named_pipe_input_is_opened_once(binary, dataset, tmp_path):
    fifo = tmp_path / "records.fifo"
    os.mkfifo(str(fifo))
    lines = dataset.lines[:200]
    data = write_lines(tmp_path / "small.jsonl", lines)
    # A quick writer and a schema that takes a while to load: if the run
    # opens the pipe to check it and again to read it after the load, the
    # writer is gone (or killed by SIGPIPE) by then and the second open waits
    # forever.
    slow = Dataset(tmp_path, SCHEMA + "".join(
        "unused%d 199 10 0\n" % i for i in range(20000)), lines)
    with feeding(fifo, data) as writer:
        result = run(binary, slow.args(False) + ["-j", 2, "-q", fifo], timeout=30)
        assert writer.wait(timeout=30) == 0
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == slow.expected(False)


def test_named_pipe_schema_is_opened_once(binary, dataset, tmp_path):
    fifo = tmp_path / "schema.fifo"
    os.mkfifo(str(fifo))
    with feeding(fifo, dataset.schema) as writer:
        result = run(binary, ["--schema", fifo, "--label", "click", "-q",
                              dataset.path], timeout=30)
        assert writer.wait(timeout=30) == 0
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == dataset.expected(False)


def limit_file_size():
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))


# How a run with -o OUT and --rejects REJECTS can end without keeping its
# result: (extra arguments, stdin, exit status, a text of stderr, preexec_fn).
UNKEPT_RUNS = [
    pytest.param(["{bad}"], b"", 2, "field 'city'", None, id="failing-record"),
    pytest.param(["{cut}"], b"", 1, "cannot read", None, id="truncated-gzip"),
    pytest.param(["{input}"], b"", 1, "File too large", limit_file_size,
                 id="file-size-limit"),
]


@pytest.mark.parametrize("extra,stdin,status,named,preexec", UNKEPT_RUNS)
def test_unkept_run_leaves_previous_outputs_untouched(
        binary, dataset, tmp_path, extra, stdin, status, named, preexec):
    good = dataset.lines[:3000]
    paths = dict(
        input=write_lines(tmp_path / "in.jsonl", good),
        bad=write_lines(tmp_path / "bad.jsonl", good + ['{"click": 1, "city": []}']),
        cut=tmp_path / "cut.jsonl.gz")
    data = gzip.compress("\n".join(good).encode(), 1)
    paths["cut"].write_bytes(data[: len(data) // 2])
    out, rejects = tmp_path / "out.svm", tmp_path / "rejects.jsonl"
    vocab, stats = tmp_path / "vocab.tsv", tmp_path / "stats.json"
    for path in (out, vocab, stats):
        path.write_text("keep\n")
    args = dataset.args(False) + ["-o", out, "--vocab", vocab, "--stats", stats]
    args += [a.format(**paths) for a in extra]
    if status != 2:
        rejects.write_text("old rejects\n")
        args += ["--rejects", rejects]

    result = run(binary, args, stdin, preexec_fn=preexec)

    assert result.returncode == status, result.stderr.decode()
    assert named in result.stderr.decode()
    for path in (out, vocab, stats):
        assert path.read_text() == "keep\n"
    if status != 2:
        assert rejects.read_text() == "old rejects\n"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("failing", [False, True], ids=["synced", "sync-fails"])
def test_output_sent_to_disk_as_it_grows(binary, dataset, tmp_path, failing):
    # Output of several MiB is sent to disk in the background as it is
    # written. A write-back that fails there fails the run, even though the
    # last flush succeeds, as it does on Linux once the error was reported.
    shim = os.environ.get("DUDUDURA_FAILING_SYNC")
    if failing and not shim:
        pytest.skip("DUDUDURA_FAILING_SYNC is not set")
    env = dict(os.environ)
    if failing:
        env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), shim]))
    out, vocab = tmp_path / "out.svm", tmp_path / "vocab.tsv"
    out.write_text("keep\n")
    copies = 8
    result = run(binary, dataset.args(False) + ["-q", "-o", out, "--vocab", vocab]
                 + [dataset.path] * copies, env=env)
    if failing:
        assert result.returncode == 1
        assert ("cannot write %s: Input/output error" % out) in result.stderr.decode()
        assert out.read_text() == "keep\n"
        assert not vocab.exists()
    else:
        assert result.returncode == 0, result.stderr.decode()
        assert out.read_bytes() == dataset.expected(False) * copies
        assert out.stat().st_size > 4 << 20
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_signal_removes_the_temporary_file(binary, dataset, tmp_path, signal_number):
    out = tmp_path / "out.svm"
    out.write_text("keep\n")
    process = subprocess.Popen(
        [binary] + [str(a) for a in dataset.args(False) + ["-o", out, "-"]],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        process.stdin.write("\n".join(dataset.lines[:3000]).encode() + b"\n")
        process.stdin.flush()
        deadline = time.time() + 60
        while not temporaries(tmp_path) and time.time() < deadline:
            time.sleep(0.05)
        assert temporaries(tmp_path), "no temporary file beside the output"
        process.send_signal(signal_number)
        assert process.wait(timeout=60) == -signal_number
    finally:
        if process.poll() is None:
            process.kill()
        process.stdin.close()
        process.wait()
    assert out.read_text() == "keep\n"
    assert temporaries(tmp_path) == []


def test_kept_run_replaces_outputs_and_full_device_fails(binary, dataset, tmp_path):
    out, rejects = tmp_path / "out.svm", tmp_path / "rejects.jsonl"
    out.write_text("keep\n")
    rejects.write_text("old rejects\n")
    lines = dataset.lines[:500] + ["not json"]
    path = write_lines(tmp_path / "in.jsonl", lines)
    result = run(binary, dataset.args(True) + ["-o", out, "--rejects", rejects, path])
    assert result.returncode == 3, result.stderr.decode()
    assert out.read_bytes() == dataset.expected(True, lines[:500])
    assert rejects.read_text() == "not json\n"
    assert temporaries(tmp_path) == []

    # A device is written in place (a rename would replace the node itself).
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    full = run(binary, dataset.args(True) + ["-o", "/dev/full", path])
    assert full.returncode == 1
    assert "cannot write /dev/full: No space left on device" in full.stderr.decode()


@pytest.mark.parametrize("jobs", [4, 1])
def test_worker_log_lines_carry_their_record_in_input_order(binary, dataset, tmp_path, jobs):
    # Failing records spread over many batches: each error line of the
    # library names its record, in input order, just before the record's own
    # message, whether four workers convert them or one. With one worker
    # fewer batches are in flight than the input holds, so batches written
    # are filled again: none may keep a failure or a log line of its last
    # lines.
    lines, bad = list(dataset.lines[:5000]), []
    for position in range(50, 5000, 250):
        lines[position] = '{"click": 1, "city": []}'
        bad.append(position + 1)
    path = write_lines(tmp_path / "in.jsonl", lines)
    result = run(binary, dataset.args(False) + ["-j", jobs, "--rejects",
                                                tmp_path / "rejects.jsonl", path])
    assert result.returncode == 3, result.stderr.decode()
    stderr = result.stderr.decode().splitlines()
    logged = [line.split("] ", 2)[2] for line in stderr if "] [error] " in line]
    assert logged == ["%s:%d: Vector value could not be a empty array." % (path, n)
                      for n in bad]
    messages = [line for line in stderr
                if "Vector value" in line or line.startswith(str(path))]
    assert messages[::2] == [line for line in stderr if "] [error] " in line]
    assert messages[1::2] == ["%s:%d: field 'city': `json_val` error" % (path, n)
                              for n in bad]


def read_first_line_then_close(binary, args, stdin, **options):
    """Runs the command, reads one line of its stdout, closes the pipe and
    returns (seconds until it ended, returncode, stderr)."""
    process = subprocess.Popen([binary] + [str(a) for a in args], stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               **options)
    try:
        assert process.stdout.readline()
        process.stdout.close()
        start = time.time()
        returncode = process.wait(timeout=60)
        return time.time() - start, returncode, process.stderr.read().decode()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stderr.close()


def test_closed_stdout_ends_the_run_quietly_while_input_waits(binary, dataset):
    # Like `tail -f log | dududura-extract ... | head -1`: the input stays
    # open with nothing more to read.
    feeder = subprocess.Popen(["sh", "-c", 'head -3 "$0"; sleep 60', str(dataset.path)],
                              stdout=subprocess.PIPE)
    try:
        seconds, returncode, stderr = read_first_line_then_close(
            binary, dataset.args(False), feeder.stdout)
    finally:
        feeder.kill()
        feeder.wait()
        feeder.stdout.close()
    assert seconds < 30
    assert returncode == -signal.SIGPIPE
    assert "error" not in stderr and "records read" not in stderr


def test_closed_stdout_is_quiet_when_sigpipe_is_ignored(binary, dataset, tmp_path):
    rejects = tmp_path / "rejects.jsonl"
    _, returncode, stderr = read_first_line_then_close(
        binary, dataset.args(False) + ["--rejects", rejects, dataset.path],
        subprocess.DEVNULL,
        preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    assert returncode == -signal.SIGPIPE
    assert "error" not in stderr and "records read" not in stderr
    assert not rejects.exists() and temporaries(tmp_path) == []


# ---- The vocabulary and the stats report ----------------------------------

VOCAB_HEADER = "id\tfeature\tslot\tbucket\tvalue\tcount"


def read_vocab(path):
    """The rows of a vocabulary file, values unescaped, ids and counts as ints."""
    lines = path.read_text(encoding="utf-8").split("\n")
    assert lines[0] == VOCAB_HEADER and lines[-1] == ""
    escapes = {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}
    rows = []
    for line in lines[1:-1]:
        fields = line.split("\t")
        assert len(fields) == 6, line
        value = re.sub(r"\\(.)", lambda m: escapes[m.group(1)], fields[4])
        rows.append((int(fields[0]), fields[1], int(fields[2]), int(fields[3]),
                     value, int(fields[5])))
    return rows


def texts_as_hashed(value):
    """The discrete texts a JSON value gives, as the dataset's values give them."""
    if isinstance(value, list):
        return [t for element in value for t in texts_as_hashed(element)]
    if isinstance(value, bool) or value is None or isinstance(value, dict):
        return []
    return [str(value)]  # strings, and the dataset's small integers


def reports(binary, dataset, tmp_path, index, jobs, extra=()):
    vocab, stats = tmp_path / ("vocab%d.tsv" % jobs), tmp_path / ("stats%d.json" % jobs)
    result = run(binary, dataset.args(index) + ["-j", jobs, "--vocab", vocab,
                                                "--stats", stats] + list(extra)
                 + [dataset.path])
    assert result.returncode == 0, result.stderr.decode()
    return result, vocab, stats


@pytest.mark.parametrize("index", [False, True], ids=["hash", "index"])
def test_vocabulary_and_stats_agree_with_the_module(binary, dataset, tmp_path, index):
    result, vocab, stats = reports(binary, dataset, tmp_path, index, 1)
    # Same lines as without the options; the reports do not depend on -j
    # (the slots are shared out among as many counting threads).
    assert result.stdout == dataset.expected(index)
    for jobs in (2, 3):
        _, vocab_j, stats_j = reports(binary, dataset, tmp_path, index, jobs)
        assert vocab.read_bytes() == vocab_j.read_bytes()
        assert stats.read_bytes() == stats_j.read_bytes()

    # An independent count of the records.
    records = [json.loads(line) for line in dataset.lines if line.strip(" \t\r")]
    counts, holding = {}, {}
    for record in records:
        for name in ("city", "tags", "price", "age", "emb"):
            if name in record:
                holding[name] = holding.get(name, 0) + 1
        for name in ("city", "tags"):
            for text in texts_as_hashed(record.get(name)):
                counts[name, text] = counts.get((name, text), 0) + 1

    rows = read_vocab(vocab)
    assert {(feature, value): count for _, feature, _, _, value, count in rows} == counts
    assert rows == sorted(rows, key=lambda row: (row[0], -row[5], row[4].encode()))
    fea_hash = dududura.FeaHash(str(dataset.schema))
    extractor = dataset.extractor(index)
    ids = {}
    for id_, feature, slot, bucket, value, _ in rows:
        hashes = fea_hash.FeaRegister(feature, value)
        if not index:
            assert hashes == [id_], (feature, value)
        # The id the lines hold for the value alone.
        line = extractor.Extract(json.dumps({feature: value}))
        assert line == "null %d:1 " % id_, (feature, value)
        assert str(hashes[0]) == "%d%0*d" % (slot, len(str(hashes[0])) - len(str(slot)), bucket)
        ids.setdefault(feature, {}).setdefault(id_, []).append(value)

    report = json.loads(stats.read_text())
    assert report["records"] == len(records)
    assert [s["name"] for s in report["slots"]] == ["city", "tags", "price", "age", "emb"]
    for slot in report["slots"]:
        name = slot["name"]
        assert slot["records"] == holding[name]
        if name not in ("city", "tags"):
            assert slot["distinct_values"] is None
            assert slot["buckets_used"] == {"price": 1, "age": 1, "emb": 4}[name]
            continue
        values = ids[name]
        assert slot["distinct_values"] == sum(len(v) for v in values.values())
        assert slot["buckets_used"] == len(values)
        assert slot["colliding_values"] == sum(len(v) for v in values.values() if len(v) > 1)
        n, size = slot["distinct_values"], slot["suggested_bucket_size"]
        share = lambda buckets: 1 - (1 - 1 / buckets) ** (n - 1)
        assert share(size) <= 0.01 < share(size - 1)
    # The table on stderr names every slot and its figures.
    table = result.stderr.decode()
    assert re.search(r"^city +101 +discrete +1000 +%d +%d " % (
        holding["city"], report["slots"][0]["distinct_values"]), table, re.M)
    quiet = run(binary, dataset.args(index) + ["-q", "--stats", stats, dataset.path])
    assert quiet.returncode == 0
    assert b"discrete" not in quiet.stderr and b"city" not in quiet.stderr


def test_failed_records_count_for_nothing_and_values_are_escaped(binary, tmp_path):
    schema = tmp_path / "schema.conf"
    schema.write_text("v 7 100 0\nn 8 1 1\n")
    # Texts of every length the vocabulary keeps apart: short, longer, and
    # larger than what it keeps together.
    long_text, huge_text = "longer than twelve bytes", "w" * 300000
    values = ["a\tb", "x\\y", "l1\nl2", "cr\r", "plain", "plain", 3, 3, 2.5,
              long_text, huge_text, long_text]
    lines = [json.dumps({"v": value, "n": 1}) for value in values]
    # Rejected records: a value seen nowhere else, and one more "plain".
    lines += [json.dumps({"v": "only-rejected", "n": "abc"}),
              json.dumps({"v": ["plain", "only-rejected-too"], "n": [1]})]
    path = write_lines(tmp_path / "in.jsonl", lines)
    vocab, stats, rejects = tmp_path / "v.tsv", tmp_path / "s.json", tmp_path / "r.jsonl"

    result = run(binary, ["--schema", schema, "--label", "n", "--vocab", vocab,
                          "--stats", stats, "--rejects", rejects, path])

    assert result.returncode == 3, result.stderr.decode()
    fea_hash = dududura.FeaHash(str(schema))
    expected = sorted(
        (fea_hash.FeaRegister("v", text)[0], -count, text.encode(), text)
        for text, count in [("a\tb", 1), ("x\\y", 1), ("l1\nl2", 1), ("cr\r", 1),
                            ("plain", 2), ("3", 2), ("2.500000", 1),
                            (long_text, 2), (huge_text, 1)])
    escaped = lambda text: (text.replace("\\", "\\\\").replace("\t", "\\t")
                            .replace("\n", "\\n").replace("\r", "\\r"))
    assert vocab.read_text() == VOCAB_HEADER + "\n" + "".join(
        "%d\tv\t7\t%d\t%s\t%d\n" % (id_, id_ % 1000, escaped(text), -count)
        for id_, count, _, text in expected)
    report = json.loads(stats.read_text())
    assert report["records"] == len(values)
    assert [s["records"] for s in report["slots"]] == [len(values)] * 2
    assert report["slots"][0]["distinct_values"] == 9

    kept = run(binary, ["--schema", schema, "--label", "n", "--vocab", vocab,
                        "--vocab-min-count", 2, "--rejects", rejects, path])
    assert kept.returncode == 3
    assert [row[4] for row in read_vocab(vocab)] == sorted(
        ["plain", "3", long_text],
        key=lambda text: (fea_hash.FeaRegister("v", text)[0], text))


@pytest.mark.parametrize("bucket_size", [40, 1000, 100000],
                         ids=["few-buckets", "some-buckets", "many-buckets"])
def test_collisions_are_counted_whatever_the_buckets_per_value(binary, tmp_path, bucket_size):
    # Values chosen to share buckets: three in one, two in another, and some
    # alone; with few, some or many buckets for the values (the buckets are
    # marked as the values are counted, marked at the end, or sorted).
    schema = tmp_path / "schema.conf"
    schema.write_text("v 7 %d 0\n" % bucket_size)
    fea_hash = dududura.FeaHash(str(schema))
    by_bucket = {}
    for i in range(200000):
        text = "c%d" % i
        by_bucket.setdefault(int(str(fea_hash.FeaRegister("v", text)[0])[1:]), []).append(text)
        groups = sorted(by_bucket.values(), key=len, reverse=True)
        if len(groups[0]) >= 3 and len(groups) > 1 and len(groups[1]) >= 2 and len(groups) >= 6:
            break
    shared = groups[0][:3] + groups[1][:2]
    alone = [group[0] for group in groups[2:6]]
    path = write_lines(tmp_path / "in.jsonl", [json.dumps({"v": text}) for text in shared + alone * 2])
    stats = tmp_path / "s.json"
    result = run(binary, ["--schema", schema, "--label", "v", "--stats", stats, path])
    assert result.returncode == 0, result.stderr.decode()
    slot = json.loads(stats.read_text())["slots"][0]
    assert (slot["distinct_values"], slot["buckets_used"], slot["colliding_values"]) == (9, 6, 5)


# Each slot's rows are sorted alone when the slots' ids lie apart, placed by
# the high bits of their ids whether those are few or many. Slots sharing an
# id have all their rows sorted together.
@pytest.mark.parametrize("bucket_size, b_slot_id", [(1000, 2), (1000000, 2), (1000, 1)],
                         ids=["narrow-ids", "wide-ids", "shared-slot-id"])
def test_a_large_vocabulary_is_the_same_whatever_the_threads(binary, tmp_path, bucket_size,
                                                             b_slot_id):
    # Enough values for the rows to be sorted on several threads and written
    # in pieces on several threads; some seen twice, one slot's values also
    # in another.
    schema = tmp_path / "schema.conf"
    schema.write_text("a 1 %d 0\nb %d %d 0\n" % (bucket_size, b_slot_id, bucket_size))
    lines = ['{"a": "v%d", "b": ["v%d", "w%d"]}' % (i, i % 997, i % 4) for i in range(200000)]
    lines += ['{"a": "v%d"}' % i for i in range(0, 200000, 7)]
    path = write_lines(tmp_path / "in.jsonl", lines)
    vocabs = []
    for jobs in (1, 3, 8):
        vocab = tmp_path / ("vocab%d.tsv" % jobs)
        result = run(binary, ["--schema", schema, "--label", "a", "-j", jobs,
                              "--vocab", vocab, "-o", os.devnull, path])
        assert result.returncode == 0, result.stderr.decode()
        vocabs.append(vocab.read_bytes())
    assert vocabs[1] == vocabs[0] and vocabs[2] == vocabs[0]
    rows = read_vocab(tmp_path / "vocab1.tsv")
    assert len(rows) == 200000 + 997 + 4
    assert rows == sorted(rows, key=lambda row: (row[0], -row[5], row[4].encode(), row[2]))
    assert sum(row[5] for row in rows if row[1] == "a") == 200000 + len(range(0, 200000, 7))
    # Left out, the rows seen once leave those of each slot in order.
    kept = tmp_path / "kept.tsv"
    result = run(binary, ["--schema", schema, "--label", "a", "-j", 3, "--vocab", kept,
                          "--vocab-min-count", 2, "-o", os.devnull, path])
    assert result.returncode == 0, result.stderr.decode()
    assert read_vocab(kept) == [row for row in rows if row[5] >= 2]


def test_records_holding_each_field_of_a_wide_schema(binary, tmp_path):
    # 130 slots, more than two words of 64; two fields in every one of more
    # records than a worker adds up before it moves its counts on, the keys
    # of a record in no particular order.
    slots = 130
    schema = tmp_path / "schema.conf"
    schema.write_text("".join("s%d %d 10 0\n" % (i, 100 + i) for i in range(slots)))
    rng = random.Random(7)
    holding = [0] * slots
    lines = []
    for r in range(70000):
        names = {64, 127, r % slots, (r * 7 + 3) % slots, rng.randrange(slots)}
        for name in names:
            holding[name] += 1
        fields = ['"s%d": "x"' % name for name in rng.sample(sorted(names), len(names))]
        lines.append("{%s}" % ", ".join(fields))
    path = write_lines(tmp_path / "in.jsonl", lines)
    for jobs in (1, 3):
        stats = tmp_path / ("stats%d.json" % jobs)
        result = run(binary, ["--schema", schema, "--label", "s64", "-j", jobs,
                              "--stats", stats, "-o", os.devnull, path])
        assert result.returncode == 0, result.stderr.decode()
        assert [slot["records"] for slot in json.loads(stats.read_text())["slots"]] == holding


def test_a_record_that_changes_road_counts_once(binary, tmp_path):
    # Slot b's negative bucket size sends each record from the fast road,
    # which has already reported slot a, to the reference road.
    schema = tmp_path / "schema.conf"
    schema.write_text("a 1 10 0\nb 2 -3 0\n")
    path = write_lines(tmp_path / "in.jsonl", ['{"a": "x", "b": "y"}', '{"a": "x", "b": "z"}'])
    vocab, stats = tmp_path / "v.tsv", tmp_path / "s.json"
    result = run(binary, ["--schema", schema, "--label", "a", "--vocab", vocab,
                          "--stats", stats, path])
    assert result.returncode == 0, result.stderr.decode()
    assert [(row[1], row[4], row[5]) for row in read_vocab(vocab)] == [
        ("a", "x", 2), ("b", "y", 1), ("b", "z", 1)]
    assert [slot["records"] for slot in json.loads(stats.read_text())["slots"]] == [2, 2]


def readme_blocks(title):
    """The code blocks of the README section `title`."""
    text = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    section = text[text.index(title):]
    section = section[:section.index("\n## ")]
    return re.findall(r"```(?:sh)?\n(.*?)```", section, re.S)


def weights_match(printed, documented):
    """The same ids and values, the weights within a rounding of other
    scikit-learn releases."""
    printed, documented = printed.splitlines(), documented.splitlines()
    assert len(printed) == len(documented)
    for got, want in zip(printed, documented):
        assert got.split(" ", 1)[1] == want.split(" ", 1)[1]
        assert abs(float(got.split()[0]) - float(want.split()[0])) < 0.01


def test_readme_vocabulary_example_runs_as_written(binary, tmp_path):
    pytest.importorskip("sklearn")
    import shlex
    import sys
    commands, table, weights, roomy_weights = readme_blocks(
        "### Vocabulary and collision report")
    (tmp_path / "examples").symlink_to(EXAMPLES)
    programs = {"python": sys.executable, "dududura-extract": binary}

    def run_readme(schema=None):
        outputs = []
        for command in commands.replace("\\\n", " ").strip().splitlines():
            words = shlex.split(command)
            stdout = None
            if ">" in words:
                stdout = open(str(tmp_path / words[-1]), "wb")
                words = words[:-2]
            words = [programs.get(words[0], words[0])] + words[1:]
            if schema:
                words = [schema if w == "examples/clicks.conf" else w for w in words]
            with stdout or contextlib.nullcontext():
                done = subprocess.run(words, cwd=str(tmp_path), stdout=stdout or subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=300)
            assert done.returncode == 0, done.stderr.decode()
            outputs.append(done)
        return outputs

    _, converted, trained = run_readme()
    stderr = converted.stderr.decode()
    start = stderr.index("\nslot ") + 1
    assert stderr[start:stderr.index("records converted")] + "records converted\n" == table
    weights_match(trained.stdout.decode(), weights)
    weights_match(run_readme("examples/clicks-roomy.conf")[2].stdout.decode(), roomy_weights)


# ---- Mistakes that the library turns into ordinary-looking lines ----------

def warnings_of(stderr):
    return [line for line in stderr.decode().splitlines()
            if line.startswith("dududura-extract: warning: ")]


def test_no_record_with_the_label_field_fails_the_run(binary, dataset, tmp_path):
    out = tmp_path / "out.svm"
    out.write_text("keep\n")
    result = run(binary, ["--schema", dataset.schema, "--label", "clicked", "-o", out,
                          write_lines(tmp_path / "in.jsonl", dataset.lines[:3000])])
    assert result.returncode == 1
    first = json.loads(next(line for line in dataset.lines if line.strip(" \t\r")))
    assert "dududura-extract: error: no record has the label field 'clicked' " \
        "(fields seen in the first record: %s)" % ", ".join(first) \
        in result.stderr.decode().splitlines()
    assert out.read_text() == "keep\n"
    # Past eight fields the list is cut short.
    wide = write_lines(tmp_path / "wide.jsonl", [json.dumps(
        {"f%d" % i: i for i in range(10)})])
    result = run(binary, ["--schema", dataset.schema, "--label", "click", wide])
    assert result.returncode == 1
    assert "(fields seen in the first record: f0, f1, f2, f3, f4, f5, f6, f7, …)" \
        in result.stderr.decode()


def test_records_without_the_label_field_are_counted(binary, dataset, tmp_path):
    lines = dataset.lines[:3000]
    path = write_lines(tmp_path / "in.jsonl", lines)
    result = run(binary, dataset.args(False) + ["-j", 2, path])
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == dataset.expected(False, lines)
    unlabelled = [n for n, line in enumerate(lines, 1)
                  if line.strip(" \t\r") and "click" not in json.loads(line)]
    assert len(unlabelled) > 1
    assert warnings_of(result.stderr) == [
        "dududura-extract: warning: %d records have no label field 'click', the "
        "first at %s:%d; their lines start with 'null'" % (
            len(unlabelled), path, unlabelled[0])]
    # A label field holding the string "null" is a label, and so is a key
    # written with an escape.
    for record in [b'{"click": "null", "city": "x"}', b'{"cl\\u0069ck": "null"}']:
        result = run(binary, dataset.args(False), record + b"\n")
        assert (result.returncode, warnings_of(result.stderr)) == (0, [])


# Texts that are JSON but no object: each fails as a record.
NOT_OBJECTS = [("[1, 2, 3]", "an array"), ('[{"click": 1}]', "an array"),
               ("42", "a number"), ("-0.5", "a number"), ('"text"', "a string"),
               ("true", "a boolean"), (" null", "null")]


def test_a_record_must_be_a_json_object(binary, dataset, tmp_path):
    # An object after a byte order mark is one, without a label field here.
    objects = ['{"click": 1, "city": "x"}', '\ufeff {"city": "y"}']
    lines = objects + [text for text, _ in NOT_OBJECTS]
    path = write_lines(tmp_path / "in.jsonl", lines)
    rejects = tmp_path / "rejects.jsonl"
    result = run(binary, dataset.args(False) + ["--rejects", rejects, path])
    assert result.returncode == 3, result.stderr.decode()
    assert result.stdout == dataset.expected(False, objects)
    assert rejects.read_text() == "".join(text + "\n" for text, _ in NOT_OBJECTS)
    assert [line for line in result.stderr.decode().splitlines()
            if line.startswith(str(path))] == [
        "%s:%d: a record must be a JSON object, got %s" % (path, n, kind)
        for n, (_, kind) in enumerate(NOT_OBJECTS, len(objects) + 1)]
    assert len(warnings_of(result.stderr)) == 1


def test_values_a_slot_ignores_are_counted_per_slot(binary, dataset, tmp_path):
    lines = [
        '{"click": 1, "city": "x", "price": 2}',
        '{"click": 1, "city": true, "price": {"a": 1}}',
        '{"click": 0, "city": null, "tags": false, "note": "true"}',
        '{"click": 0, "city": {"name": "x"}, "age": null, "other": true}',
        '{"click": 1, "city": "{true}", "tags": ["false"]}',
    ]
    path = write_lines(tmp_path / "in.jsonl", lines)
    stats = tmp_path / "stats.json"
    result = run(binary, dataset.args(False) + ["--stats", stats, path])
    assert result.returncode == 0, result.stderr.decode()
    # The lines stay as Extract writes them.
    assert result.stdout == dataset.expected(False, lines)
    warning = ("dududura-extract: warning: slot '%s' ignored %s (a boolean or an "
               "object adds no feature), the first at %s:%d")
    assert warnings_of(result.stderr) == [
        warning % ("city", "2 values", path, 2),
        warning % ("tags", "1 value", path, 3),
        warning % ("price", "1 value", path, 2)]
    report = json.loads(stats.read_text())
    assert [slot["ignored_values"] for slot in report["slots"]] == [2, 1, 1, 0, 0]


def test_ignored_values_are_found_wherever_they_lie(binary, dataset, tmp_path):
    # The value's first byte, and the ':' before it, at every place of the
    # first blocks the check looks at, also on either side of a block's end
    # (the long tail keeps the last block, which overlaps the one before it,
    # away from them); strings that only look like such values add nothing.
    values = ['true', 'false', '{"a": 1}', ' \t true', '\r {}']
    lines = ['{"click": 1, "note": "%s", "city":%s, "tail": "%s"}'
             % ("x" * n, values[n % 5], "y" * 100) for n in range(150)]
    decoys = ['{"click": 1, "note": "%s", "city": "a:true b: {"}' % ("x" * n)
              for n in range(0, 150, 7)]
    path = write_lines(tmp_path / "in.jsonl", decoys + lines)
    result = run(binary, dataset.args(False) + [path])
    assert result.returncode == 0, result.stderr.decode()
    assert warnings_of(result.stderr) == [
        "dududura-extract: warning: slot 'city' ignored %d values (a boolean or "
        "an object adds no feature), the first at %s:%d"
        % (len(lines), path, len(decoys) + 1)]


FINDINGS = "dududura-extract: findings: "


@pytest.mark.parametrize("label, unlabelled", [
    ("click", {"count": 1, "first": 2, "fields": ["city", "price"]}),
    ("clicked", {"count": 3, "first": 1, "fields": ["click", "city"]}),
], ids=["some-records-unlabelled", "no-record-labelled"])
def test_report_findings_writes_them_as_a_line_of_json_instead(binary, dataset, tmp_path,
                                                              label, unlabelled):
    # For a program that runs the tool on parts of one run and adds them up:
    # no warning about them, and no failure for want of the label field.
    lines = ['{"click": 1, "city": true}', '{"city": "x", "price": {"a": 1}}', "[1]",
             '{"click": 0, "tags": false, "city": {}}']
    path = write_lines(tmp_path / "in.jsonl", lines)
    args = ["--schema", dataset.schema, "--label", label, "--rejects", "/dev/null"]
    plain = run(binary, args + [path])
    out = tmp_path / "out.svm"
    result = run(binary, args + ["--report-findings", "-o", out, path])
    assert (plain.returncode, result.returncode) == (3 if label == "click" else 1, 3)
    assert out.read_bytes() == plain.stdout
    stderr = result.stderr.decode().splitlines()
    found = [json.loads(line[len(FINDINGS):]) for line in stderr if line.startswith(FINDINGS)]
    unlabelled = dict(unlabelled, first="%s:%d" % (path, unlabelled["first"]))
    assert found == [{"unlabelled": unlabelled, "ignored": [
        {"slot": 0, "count": 2, "first": "%s:1" % path},
        {"slot": 1, "count": 1, "first": "%s:4" % path},
        {"slot": 2, "count": 1, "first": "%s:2" % path}]}]
    # The rest as without the option: the failing record, the summary.
    def timeless(lines):
        return [re.sub(r"^\[[^]]*\] |, [\d.]+ s$", "", line) for line in lines]

    assert timeless(line for line in stderr if not line.startswith(FINDINGS)) == timeless(
        line for line in plain.stderr.decode().splitlines()
        if not line.startswith(("dududura-extract: warning: ", "dududura-extract: error: ")))
    assert "--report-findings" not in run(binary, ["--help"]).stdout.decode()


def test_continuous_slot_with_more_than_one_bucket(binary, tmp_path):
    schema = tmp_path / "schema.conf"
    schema.write_text("city 101 1000 0\n\nprice 103 10 1\n")
    lines = ['{"click": 1, "city": "x"}', '{"click": 1, "price": 2.5}']
    path = write_lines(tmp_path / "in.jsonl", lines)
    result = run(binary, ["--schema", schema, "--label", "click", path])
    assert result.returncode == 2
    stderr = result.stderr.decode().splitlines()
    assert [line.split("] ", 2)[2] for line in stderr
            if "] [warning] " in line and "is continuous with" in line] == [
        "%s:3: slot 'price' is continuous with bucket size 10, but a continuous "
        "slot must have bucket size 1: every record holding the field 'price' "
        "will fail." % schema]
    assert "%s:2: field 'price': the slot is misdeclared: a continuous slot must " \
        "have bucket size 1, the schema gives 10 (Continuous feature's " \
        "hash-bucket size must be 1)" % path in stderr
    extractor = dududura.LibsvmExtractor(str(schema), "click", False)
    assert result.stdout == expected_lines(extractor, lines[:1])


HINT = "dududura-extract: hint: input must be JSON lines: one object per line"


@pytest.mark.parametrize("text", [
    json.dumps({"click": 1, "city": "x"}, indent=2) + "\n" +
    json.dumps({"click": 0, "city": "y"}, indent=2),
    "click,city\n1,x\n0,y",
], ids=["pretty-printed", "csv"])
def test_input_that_is_not_json_lines_gets_a_hint(binary, dataset, tmp_path, text):
    path = tmp_path / "in.json"
    path.write_text(text)
    rejects = tmp_path / "rejects.jsonl"
    extractor = dataset.extractor(False)
    for extra, status in [([], 2), (["--rejects", rejects], 3)]:
        result = run(binary, dataset.args(False) + extra + [path])
        assert result.returncode == status
        stderr = result.stderr.decode().splitlines()
        first = text.split("\n")[0]
        assert stderr[stderr.index(HINT) - 1] == "%s:1: %s" % (
            path, error_text(extractor, first))
        assert stderr.count(HINT) == 1
    # A quiet run leaves the hint out, as it does the summary.
    quiet = run(binary, dataset.args(False) + ["-q", path])
    assert quiet.stderr.decode().splitlines() == [
        "%s:1: %s" % (path, error_text(extractor, text.split("\n")[0]))]


@pytest.mark.parametrize("args,shown,hidden", [
    ([], ["[warning] `LibsvmExtractor` will convert"], ["[info] "]),
    (["--verbose"], ["[warning] `LibsvmExtractor` will convert",
                     "[info] Initializing `FeaHash` with config"], []),
    (["-q"], [], ["[warning] ", "[info] ", "records read"]),
], ids=["default", "verbose", "quiet"])
def test_library_log_lines_by_level(binary, dataset, args, shown, hidden):
    result = run(binary, dataset.args(True) + args,
                 b'{"click": 1, "city": "x"}\n{"click": 1, "city": []}\n')
    assert result.returncode == 2
    stderr = result.stderr.decode()
    for text in shown:
        assert text in stderr
    for text in hidden:
        assert text not in stderr
    # The record's own error line is the library's; its message is the tool's.
    assert ("[error] <stdin>:2: Vector value" in stderr) == ("-q" not in args)
    assert "<stdin>:2: field 'city': `json_val` error" in stderr
    both = run(binary, dataset.args(False) + ["-q", "-v"])
    assert both.returncode == 1 and "--verbose" in both.stderr.decode()


def test_help_gives_each_option_its_own_line(binary):
    result = run(binary, ["--help"])
    assert result.returncode == 0
    help_text = result.stdout.decode()
    assert "Needs:" not in help_text
    assert re.search(r"^  --vocab-min-count N +Keep only", help_text, re.M)


def test_progress_line_tells_the_time_left(binary, dataset, tmp_path):
    import pty
    import select
    # Several batches more than a run holds in flight; stdout is not read
    # until the progress line shows, so the run waits part of the way in.
    data = (dataset.path.read_bytes() + b"\n") * 8
    path = tmp_path / "big.jsonl"
    path.write_bytes(data)
    master, terminal = pty.openpty()
    process = subprocess.Popen([binary] + [str(a) for a in dataset.args(False)]
                               + ["-j", "1", str(path)], stdout=subprocess.PIPE,
                               stderr=terminal)
    os.close(terminal)
    seen = b""
    try:
        deadline = time.time() + 120
        while b" left" not in seen and time.time() < deadline:
            if select.select([master], [], [], 1)[0]:
                seen += os.read(master, 4096)
        assert re.search(rb"records, [0-9.]+ MB/s, \d+%, [0-9.]+ s, about \d+ (s|min) left",
                         seen), seen
        assert process.stdout.read() == dataset.expected(False) * 8
        assert process.wait(timeout=120) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        os.close(master)


def test_readme_python_example_keeps_log_lines_out_of_stdout(binary):
    import sys
    text = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    script = re.search(r"```python\n(import os, sys\n.*?)```", text, re.S).group(1)
    records = (EXAMPLES / "records.jsonl").read_bytes()
    done = subprocess.run([sys.executable, "-c", script], input=records,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=str(EXAMPLES.parent), timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    assert b"[info] " in done.stderr
    tool = run(binary, ["--schema", EXAMPLES / "schema.conf", "--label", "click",
                        "--index", "-q", EXAMPLES / "records.jsonl"])
    assert done.stdout == tool.stdout
