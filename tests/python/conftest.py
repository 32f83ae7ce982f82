"""Shared helpers of the dududura Python tests.

- `string_hash`: the hash of a discrete text (MurmurHash64A, seed 0xc70f6907,
  read as signed 64-bit), written here independently of the module so that
  expected feature hashes can be computed from the hashing rules.
- `out` fixture: reads what the process wrote to its stdout (log lines and
  printf output of the C library) and splits out the log lines.
- `schema` fixture: writes a schema file into tmp_path.
- `run_python` fixture: runs a snippet in a fresh interpreter so that a crash
  of the native code fails one test instead of killing the whole run.
"""
import ctypes
import os
import re
import subprocess
import sys
import textwrap

import pytest

import dududura

_LIBC = ctypes.CDLL(None)

LOG_LINE = re.compile(
    r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(debug|info|warning|error)\] (.*)$"
)

INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1
INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1

_MASK64 = 2 ** 64 - 1
_MUL = 0xC6A4A7935BD1E995


def string_hash(text):
    """The hash of a discrete value text: MurmurHash64A of its bytes with the
    seed 0xc70f6907, as a signed 64-bit integer."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    length = len(data)
    value = (0xC70F6907 ^ (length * _MUL)) & _MASK64
    body = length & ~7
    for start in range(0, body, 8):
        word = int.from_bytes(data[start:start + 8], "little")
        word = (word * _MUL) & _MASK64
        word ^= word >> 47
        word = (word * _MUL) & _MASK64
        value ^= word
        value = (value * _MUL) & _MASK64
    if length & 7:
        value ^= int.from_bytes(data[body:], "little")
        value = (value * _MUL) & _MASK64
    value ^= value >> 47
    value = (value * _MUL) & _MASK64
    value ^= value >> 47
    return value - 2 ** 64 if value >= 2 ** 63 else value


def bucket_of(text, bucket_size):
    """The bucket of a discrete text in a slot of a positive bucket size."""
    return abs(string_hash(text)) % bucket_size


def flush_c_stdout():
    sys.stdout.flush()
    _LIBC.fflush(None)


class Output(object):
    """What the process wrote to its stdout since the last read."""

    def __init__(self, capfd):
        self._capfd = capfd

    def text(self):
        flush_c_stdout()
        return self._capfd.readouterr().out

    def logs(self):
        """The log lines as (level, message) pairs; every line of the output
        must be a well-formed log line."""
        lines = self.text().splitlines()
        parsed = []
        for line in lines:
            match = LOG_LINE.match(line)
            assert match, "not a log line: %r" % line
            parsed.append((match.group(1), match.group(2)))
        return parsed


@pytest.fixture
def out(capfd):
    flush_c_stdout()
    capfd.readouterr()
    return Output(capfd)


@pytest.fixture(autouse=True)
def _flush_c_stdio_after_test():
    # printf output of one test must not show up in the next one.
    yield
    flush_c_stdout()


@pytest.fixture
def schema(tmp_path):
    """Writes a schema file and returns its path as str.

    `schema(text)` or `schema(text, name="other.conf")`; text may be str or
    bytes and is written unchanged (no newline translation)."""

    def write(content, name="schema.conf"):
        path = tmp_path / name
        data = content.encode("utf-8") if isinstance(content, str) else content
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet with this interpreter in a subprocess that imports the
    same dududura; returns the CompletedProcess (returncode, stdout, stderr as
    text)."""
    module_dir = os.path.dirname(os.path.abspath(dududura.__file__))

    def run(code, timeout=120):
        env = dict(os.environ)
        paths = [module_dir]
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(paths)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=str(tmp_path),
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=timeout,
        )

    return run


def crash_report(proc):
    return "returncode %r\nstdout:\n%s\nstderr:\n%s" % (
        proc.returncode, proc.stdout, proc.stderr)
