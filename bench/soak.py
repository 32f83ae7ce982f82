"""Soak run of the command-line tool: many records streamed through
`dududura-extract -j N`, memory watched as the input grows.

    python bench/soak.py [--records 10000000] [--jobs 2] [--extract PATH]

Criteo-like records (bench/gen_criteo.py, bench/criteo.schema) are generated
once into a pool of distinct lines and written to the tool's stdin over and
over through a pipe, so nothing of the input is stored; the tool's stdout is
read and its lines counted. The script reports the throughput, the tool's
resident memory (now and peak) at every tenth of the input, and checks that
the output holds exactly one line per record read. Memory that stays flat
from the first tenth to the end shows that the batches in flight are bounded.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import gen_criteo  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
POOL_RECORDS = 20000
LINES_PER_WRITE = 2000


def tool_memory_kib(pid):
    """(resident now, resident peak) of process `pid` in KiB."""
    status = {}
    with open("/proc/%d/status" % pid) as lines:
        for line in lines:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                status[key] = int(value.split()[0])
    return status.get("VmRSS", 0), status.get("VmHWM", 0)


def pool_of_lines():
    lines = []
    encode = gen_criteo.json.JSONEncoder(separators=(", ", ": ")).encode
    for record in gen_criteo.records(POOL_RECORDS, seed=5):
        lines.append((encode(record) + "\n").encode())
    return lines


def feed(process, lines, count, progress):
    """Writes `count` records to the tool's stdin, noting how many so far."""
    chunks = [b"".join(lines[i:i + LINES_PER_WRITE])
              for i in range(0, len(lines), LINES_PER_WRITE)]
    written = 0
    try:
        while written < count:
            for chunk in chunks:
                take = min(LINES_PER_WRITE, count - written)
                if take < LINES_PER_WRITE:
                    chunk = b"".join(lines[:take])
                process.stdin.write(chunk)
                written += take
                progress["records"] = written
                progress["bytes"] += len(chunk)
                if written >= count:
                    break
    finally:
        process.stdin.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10 ** 7)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--extract", default=os.environ.get("DUDUDURA_EXTRACT")
                        or shutil.which("dududura-extract"))
    args = parser.parse_args(argv)
    if not args.extract:
        parser.error("no dududura-extract: give --extract PATH")

    print("machine: %s; load average %s" % (benchlib.machine_text(),
                                           " ".join("%.2f" % x for x in os.getloadavg())))
    print("tool: %s, -j %d; %d records" % (args.extract, args.jobs, args.records))
    lines = pool_of_lines()
    command = [args.extract, "--schema", os.path.join(HERE, "criteo.schema"),
               "--label", "label", "--index", "-q", "-j", str(args.jobs)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               bufsize=0)
    progress = {"records": 0, "bytes": 0}
    feeder = threading.Thread(target=feed, args=(process, lines, args.records, progress))
    stderr = []
    drain = threading.Thread(target=lambda: stderr.append(process.stderr.read()))
    start = time.time()
    feeder.start()
    drain.start()

    output_lines = 0
    first_output = None
    marks = [args.records * k // 10 for k in range(1, 11)]
    samples = []
    while True:
        chunk = process.stdout.read(1 << 20)
        if not chunk:
            break
        if first_output is None:
            first_output = time.time()  # the schema is loaded
        output_lines += chunk.count(b"\n")
        while marks and output_lines >= marks[0]:
            marks.pop(0)
            try:
                samples.append((output_lines, time.time() - start) +
                               tool_memory_kib(process.pid))
            except OSError:
                pass
    feeder.join()
    returncode = process.wait()
    drain.join()
    seconds = time.time() - start

    print("%12s %10s %12s %12s" % ("records out", "seconds", "RSS MiB", "peak MiB"))
    for count, at, rss, peak in samples:
        print("%12d %10.1f %12.1f %12.1f" % (count, at, rss / 1024.0, peak / 1024.0))
    streaming = time.time() - (first_output or start)
    print("throughput: %.0f records/s, %.1f MB/s of JSON (%.1f s streaming after "
          "%.1f s of schema load)" % (
              progress["records"] / streaming, progress["bytes"] / streaming / 1e6,
              streaming, seconds - streaming))
    if len(samples) >= 2:
        first, last = samples[0], samples[-1]
        print("peak RSS at %d records: %.1f MiB; at %d records: %.1f MiB" % (
            first[0], first[3] / 1024.0, last[0], last[3] / 1024.0))
    print("records written into the pipe: %d; output lines: %d; exit status %d" % (
        progress["records"], output_lines, returncode))
    ok = returncode == 0 and output_lines == progress["records"] == args.records
    if not ok:
        print("FAILED: %s" % b"".join(stderr).decode(errors="replace")[-2000:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
