"""The Spark job tools/spark_extract.py against the command-line tool.

The job runs on local[2] in one Spark session for the whole module, with
splits of 4 KiB so that every plain input is read as several partitions. Its
part files, concatenated in part order, must hold the bytes that
dududura-extract writes for the same inputs in the same order.

Needs pyspark and a Java runtime (the newest interpreter's environment has
them); skipped elsewhere and in the sanitizer build, whose runtimes the JVM
does not take.
"""
import gzip
import importlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

if os.environ.get("DUDUDURA_SANITIZED"):
    pytest.skip("the Spark job is not run in the sanitizer build", allow_module_level=True)
pyspark_sql = pytest.importorskip("pyspark.sql")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip("no Java runtime for Spark", allow_module_level=True)

ROOT = Path(__file__).resolve().parents[2]
JOB = ROOT / "tools" / "spark_extract.py"

SCHEMA = """\
city 101 1000 0
tags 102 50 0
price 103 1 1
age 104 1 1
emb 105 4 2
"""

SUMMARY = re.compile(r"(\d+) records read, (\d+) written, (\d+) rejected, (\d+) blank lines skipped")


def load_job():
    # The job is a script beside the tool, not part of the package.
    sys.path.insert(0, str(JOB.parent))
    try:
        return importlib.import_module("spark_extract")
    finally:
        sys.path.remove(str(JOB.parent))


job = load_job()


@pytest.fixture(scope="module")
def spark():
    # The context starts its workers with this interpreter, which has the
    # module under test.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        pyspark_sql.SparkSession.builder.master("local[2]")
        .appName("dududura-spark-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.files.maxPartitionBytes", "4096")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="module")
def binary():
    path = os.environ.get("DUDUDURA_EXTRACT") or shutil.which("dududura-extract")
    if not path:
        pytest.skip("dududura-extract not found (set DUDUDURA_EXTRACT)")
    return path


def record_lines(count, seed):
    """JSON lines with blank lines, CRLF endings and non-ASCII text."""
    rng = random.Random(seed)
    cities = ["city-%d" % i for i in range(200)] + ["São Paulo", "東京", ""]
    lines = []
    for i in range(count):
        record = {"click": rng.choice([0, 1, 0.5])}
        if rng.random() < 0.9:
            record["city"] = rng.choice(cities)
        if rng.random() < 0.5:
            record["tags"] = rng.sample(["a", "b", "c", "dé", "e f"], rng.randint(1, 3))
        if rng.random() < 0.8:
            record["price"] = round(rng.uniform(0, 500), 3)
        if rng.random() < 0.7:
            record["age"] = rng.randint(18, 90)
        if rng.random() < 0.6:
            record["emb"] = [round(rng.gauss(0, 1), 4) for _ in range(4)]
        line = json.dumps(record, ensure_ascii=i % 2 == 0).encode()
        lines.append(line + (b"\r" if i % 13 == 0 else b""))
        if i % 41 == 0:
            lines.append(b"")
        if i % 53 == 0:
            lines.append(b" \t\r")
    return lines


# Records that fail, whatever fails them: malformed JSON, invalid UTF-8, an
# empty list (thrown as a bare string), a vector of the wrong length, a CRLF
# line. The rejects must hold them byte for byte.
BAD_RECORDS = [
    b'{"click": 1, "city": ',
    b'{"click": 1, "city": "\xff\xfe"}',
    b'{"click": 1, "tags": []}',
    b'{"click": 1, "emb": [1.0, 2.0]}',
    b'{"click": 0, "price": "abc"}\r',
]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A plain file of several splits (its last line without a newline), a
    gzip file, a plain file with bad records in it, and one with a single bad
    record in a later split."""
    directory = tmp_path_factory.mktemp("spark-data")
    (directory / "schema.conf").write_text(SCHEMA)
    plain = directory / "part-a.jsonl"
    plain.write_bytes(b"\n".join(record_lines(300, seed=1)))
    packed = directory / "part-b.jsonl.gz"
    packed.write_bytes(gzip.compress(b"\n".join(record_lines(120, seed=2)) + b"\n"))
    mixed = record_lines(200, seed=3)
    for number, bad in enumerate(BAD_RECORDS):
        mixed.insert(30 + 40 * number, bad)
    (directory / "part-c.jsonl").write_bytes(b"\n".join(mixed) + b"\n")
    one_bad = record_lines(200, seed=4)
    one_bad.insert(150, BAD_RECORDS[0])
    (directory / "part-d.jsonl").write_bytes(b"\n".join(one_bad) + b"\n")
    return directory


def cli(binary, args):
    return subprocess.run([binary] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def parts(directory):
    """The part files of a Spark output directory, in part order, concatenated
    and decompressed."""
    names = sorted(p for p in os.listdir(str(directory)) if p.startswith("part-"))
    data = b""
    for name in names:
        content = (Path(directory) / name).read_bytes()
        data += gzip.decompress(content) if name.endswith(".gz") else content
    return data


def run_job(spark, *argv):
    return job.run(spark, job.parse_arguments([str(a) for a in argv]))


@pytest.mark.parametrize("index, compress", [(False, None), (True, "gzip")],
                         ids=["hash-ids", "dense-indices-gzip-parts"])
def test_parts_hold_the_command_line_tools_bytes(spark, binary, data, tmp_path, capfd,
                                                  index, compress):
    inputs = [data / "part-a.jsonl", data / "part-b.jsonl.gz"]
    options = ["--schema", data / "schema.conf", "--label", "click"] + (
        ["--index"] if index else [])
    expected = cli(binary, options + inputs)
    assert expected.returncode == 0, expected.stderr
    argv = options + ["-o", tmp_path / "out"] + inputs
    if compress:
        argv += ["--compress", compress]

    assert run_job(spark, *argv) == job.EXIT_OK
    assert parts(tmp_path / "out") == expected.stdout
    names = [n for n in os.listdir(str(tmp_path / "out")) if n.startswith("part-")]
    assert len(names) > 2  # the plain file was split
    assert all(n.endswith(".gz") == bool(compress) for n in names)
    if index:
        # Spark's own libsvm reader takes the parts as they are.
        frame = spark.read.format("libsvm").load(str(tmp_path / "out"))
        assert frame.count() == expected.stdout.count(b"\n")
    captured = capfd.readouterr()
    assert captured.out == ""
    assert SUMMARY.search(captured.err).groups() == \
        SUMMARY.search(expected.stderr.decode("utf-8", "replace")).groups()


def test_rejects_hold_the_failing_records_verbatim(spark, binary, data, tmp_path, capfd):
    inputs = [data / "part-c.jsonl", data / "part-b.jsonl.gz"]
    options = ["--schema", data / "schema.conf", "--label", "click"]
    expected = cli(binary, options + ["-o", tmp_path / "cli.svm",
                                      "--rejects", tmp_path / "cli.bad"] + inputs)
    assert expected.returncode == 3, expected.stderr
    capfd.readouterr()

    status = run_job(spark, *(options + ["-o", tmp_path / "out",
                                         "--rejects", tmp_path / "bad"] + inputs))
    assert status == job.EXIT_REJECTED
    assert parts(tmp_path / "out") == (tmp_path / "cli.svm").read_bytes()
    assert parts(tmp_path / "bad") == (tmp_path / "cli.bad").read_bytes()
    assert parts(tmp_path / "bad") == b"".join(bad + b"\n" for bad in BAD_RECORDS)
    assert SUMMARY.search(capfd.readouterr().err).groups() == \
        SUMMARY.search(expected.stderr.decode("utf-8", "replace")).groups()


def test_first_failing_record_fails_the_job_with_its_place(spark, binary, data, tmp_path,
                                                          capfd):
    source = data / "part-d.jsonl"
    options = ["--schema", data / "schema.conf", "--label", "click"]
    expected = cli(binary, options + ["-q", source])
    assert expected.returncode == 2
    # FILE:LINE: error, where the line lies in a later split of the file.
    cli_message = expected.stderr.decode().strip().splitlines()[-1]
    place = cli_message[len(str(source)):]
    assert re.match(r":\d+: \[json\.exception\.parse_error\.101\]", place), cli_message
    capfd.readouterr()

    assert run_job(spark, *(options + ["-o", tmp_path / "out", source])) == \
        job.EXIT_RECORD_FAILED
    last = capfd.readouterr().err.strip().splitlines()[-1]
    assert last.startswith("spark_extract: file:") and last.endswith(str(source) + place), last


@pytest.mark.parametrize("argv, named", [
    (["--schema", "missing.conf"], "cannot read schema {dir}/missing.conf"),
    (["--schema", "bad.conf"], "cannot load schema {dir}/bad.conf: stol"),
    (["--schema", "schema.conf", "absent.jsonl"], "cannot read input {dir}/absent.jsonl"),
    (["--schema", "schema.conf", "-o", "taken"], "output {dir}/taken already exists"),
    (["--schema", "schema.conf", "--rejects", "taken"],
     "rejects directory {dir}/taken already exists"),
], ids=["unreadable-schema", "bad-schema", "missing-input", "output-exists", "rejects-exist"])
def test_setup_errors_stop_before_the_job(spark, data, tmp_path, capfd, argv, named):
    shutil.copy(str(data / "schema.conf"), str(tmp_path / "schema.conf"))
    (tmp_path / "bad.conf").write_text("a b c d\n")
    (tmp_path / "taken").mkdir()
    full = [a if a.startswith("-") else str(tmp_path / a) for a in argv] + ["--label", "click"]
    if "-o" not in full:
        full += ["-o", str(tmp_path / "out")]
    if not any(a.endswith(".jsonl") for a in argv):
        full.append(str(data / "part-a.jsonl"))
    capfd.readouterr()
    assert run_job(spark, *full) == job.EXIT_SETUP
    assert "spark_extract: error: " + named.format(dir=tmp_path) in capfd.readouterr().err
    assert not (tmp_path / "out").exists()


def test_main_keeps_library_log_lines_out_of_stdout_and_the_output(spark, binary, data,
                                                                    tmp_path, capfd):
    # A continuous slot of two buckets logs an error line for every record
    # (and fails only the records that carry it).
    schema = tmp_path / "logging.conf"
    schema.write_text(SCHEMA + "spare 106 2 1\n")
    inputs = [data / "part-b.jsonl.gz", data / "part-a.jsonl"]
    options = ["--schema", schema, "--label", "click", "--index"]
    expected = cli(binary, options + ["-q"] + inputs)
    assert expected.returncode == 0
    capfd.readouterr()

    # main() runs in the module's session (the master given is then moot)
    # and leaves it running.
    status = job.main([str(a) for a in options + ["--master", "local[2]",
                                                  "-o", tmp_path / "out"] + inputs])
    assert status == job.EXIT_OK
    assert parts(tmp_path / "out") == expected.stdout
    captured = capfd.readouterr()
    assert captured.out == ""
    assert "[error] The bucket-size of type 1 slot (continuous feature slot) must be 1." \
        in captured.err
    assert not spark.sparkContext._jsc.sc().isStopped()


def test_usage_errors_exit_with_status_1_before_spark_starts(capsys):
    with pytest.raises(SystemExit) as stopped:
        job.main(["--schema", "s.conf", "-o", "out", "in.jsonl"])
    assert stopped.value.code == job.EXIT_SETUP
    assert "--label" in capsys.readouterr().err
