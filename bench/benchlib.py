"""Helpers shared by the benchmark scripts.

Run as a script, it is the child process that measures one construction:

    python bench/benchlib.py construct fea_hash SCHEMA
    python bench/benchlib.py construct extractor SCHEMA LABEL INDEX(0|1)

and prints one line "BENCH-RESULT {json}" after the library's own log lines;
or the small process that times one command and writes the figures to RESULT:

    python bench/benchlib.py run RESULT COMMAND...
"""
import json
import os
import platform
import resource
import subprocess
import sys
import time

RESULT_MARK = "BENCH-RESULT "


def interpreter_text(executable=None):
    """'CPython 3.13.0 (/path/to/python)' for this interpreter."""
    return "%s %s (%s)" % (platform.python_implementation(),
                           platform.python_version(), executable or sys.executable)


def machine_text():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, %s %s" % (model, os.cpu_count() or 0, platform.system(),
                                    platform.release())


def memory_kib():
    """(resident now, resident peak) of this process in KiB."""
    status = {}
    try:
        with open("/proc/self/status") as lines:
            for line in lines:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    status[key] = int(value.split()[0])
    except OSError:
        pass
    peak = status.get("VmHWM", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    return status.get("VmRSS", peak), peak


def silence_stdout():
    """Sends file descriptor 1 (where the library logs) to /dev/null until the
    returned function is called."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)

    def restore():
        try:
            import ctypes
            ctypes.CDLL(None).fflush(None)
        except (OSError, AttributeError):
            pass
        os.dup2(saved, 1)
        os.close(saved)
    return restore


def measure_construction(kind, schema, label="label", index=False):
    """Builds a FeaHash ('fea_hash') or a LibsvmExtractor ('extractor') from
    `schema` in a fresh interpreter; returns a dict with seconds, peak_bytes
    (the rise of the peak resident size over the resident size just before the
    construction), retained_bytes (the rise of the resident size) and
    log_lines (lines the library wrote to stdout)."""
    command = [sys.executable, os.path.abspath(__file__), "construct", kind, schema]
    if kind == "extractor":
        command += [label, "1" if index else "0"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    result = None
    log_lines = 0
    for line in done.stdout.splitlines():
        if line.startswith(RESULT_MARK):
            result = json.loads(line[len(RESULT_MARK):])
        else:
            log_lines += 1
    if done.returncode != 0 or result is None:
        raise RuntimeError("construction of %s from %s failed (exit %d):\n%s%s"
                           % (kind, schema, done.returncode, done.stdout[-2000:],
                              done.stderr[-2000:]))
    result["log_lines"] = log_lines
    return result


def _construct_child(argv):
    import gc
    import dududura

    kind, schema = argv[0], argv[1]
    gc.collect()
    rss_before, _ = memory_kib()
    start = time.perf_counter()
    if kind == "fea_hash":
        built = dududura.FeaHash(schema)
    elif kind == "extractor":
        built = dududura.LibsvmExtractor(schema, argv[2], argv[3] == "1")
    else:
        raise SystemExit("unknown kind %r" % kind)
    seconds = time.perf_counter() - start
    rss_after, peak_after = memory_kib()
    sys.stdout.flush()
    try:
        import ctypes
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass
    print(RESULT_MARK + json.dumps({
        "seconds": seconds,
        "peak_bytes": (peak_after - rss_before) * 1024,
        "retained_bytes": (rss_after - rss_before) * 1024,
        "interpreter": interpreter_text(),
        "module": dududura.__file__,
    }))
    sys.stdout.flush()
    del built


def run_command(command, stdout, stderr):
    """Runs `command` (stdin empty, stdout and stderr to the given files);
    returns (wall seconds, CPU seconds, exit code, peak RSS in KiB).

    The command is started from a small interpreter of its own: a child forked
    from this (large) process would carry this process's resident size into
    its own peak."""
    import tempfile
    with tempfile.NamedTemporaryFile(mode="r", suffix=".json") as result:
        subprocess.run([sys.executable, os.path.abspath(__file__), "run", result.name] + command,
                       stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, check=True)
        figures = json.load(result)
    return figures["seconds"], figures["cpu"], figures["code"], figures["maxrss_kib"]


def _run_child(argv):
    result, command = argv[0], argv[1:]
    start = time.perf_counter()
    proc = subprocess.Popen(command)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    proc.returncode = code
    with open(result, "w") as out:
        json.dump({"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "code": code,
                   "maxrss_kib": usage.ru_maxrss}, out)


def schema_buckets(schema):
    """Number of buckets of a schema file (sum of the bucket sizes)."""
    total = 0
    with open(schema) as lines:
        for line in lines:
            fields = line.rstrip("\r\n").split(" ")
            if len(fields) >= 4:
                total += max(int(fields[2]), 0)
    return total


def mib(num_bytes):
    return num_bytes / (1024.0 * 1024.0)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "construct":
        _construct_child(sys.argv[2:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "run":
        _run_child(sys.argv[2:])
    else:
        sys.exit(__doc__)
