"""What --stats and --vocab cost dududura-extract, in time and in memory.

    python bench/bench_reports.py [--records 200000] [--repeat 5] [--jobs 1,2]
                                  [--distinct 250000,1000000,2000000] [--memory-jobs 1,2]
                                  [--extract PATH]

1. Time: the extraction benchmark's workload (Criteo-like records from
   bench/gen_criteo.py, bench/criteo.schema) converted to /dev/null plain, with
   --stats, with --vocab and with both, at each -j. The variants take turns,
   `--repeat` rounds; the table gives the fastest run of each, and each
   variant's cost over the plain run two ways: from the fastest runs, and as
   the median of the rounds' own costs (each round's run against the same
   round's plain run), which a machine whose speed drifts moves less. The
   lines written must be byte-identical to the plain run's. Targets, on the
   median: --stats at most 15% and --vocab at most 40% more time than the
   plain run.
2. Memory: a schema of one discrete slot of 2^24 buckets and records of one
   distinct 10-character value each, D records for each D of --distinct, at
   each -j of --memory-jobs. The rise of the peak resident size over the
   plain run, divided by D, is the memory per distinct value of each option
   (the values are counted once, whatever -j).
3. Memory of a wide schema: 500 discrete slots of 5 values each, the rise of
   the peak resident size over the plain run, which should stay small.
4. Time of a wide schema with sparse records: 500 discrete slots, 100,000
   records of 5 fields each, -j 1, the fastest of `--repeat` runs of each
   variant: what the options cost per record should not grow with the slots
   that a record does not hold.
"""
import argparse
import hashlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_extract  # noqa: E402
import benchlib  # noqa: E402

VARIANTS = [
    ("plain", []),
    ("--stats", ["--stats", "{dir}/stats.json"]),
    ("--vocab", ["--vocab", "{dir}/vocab.tsv"]),
    ("--stats --vocab", ["--stats", "{dir}/stats.json", "--vocab", "{dir}/vocab.tsv"]),
]


def run(tool, schema, label, jobs, data, extra, directory, output=os.devnull):
    command = [tool, "--schema", schema, "--label", label, "-j", str(jobs), "--quiet",
               "-o", output] + [arg.format(dir=directory) for arg in extra] + [data]
    with tempfile.TemporaryFile() as err:
        seconds, cpu, code, maxrss = benchlib.run_command(command, None, err)
        if code != 0:
            err.seek(0)
            raise SystemExit("%s failed (exit %d): %s"
                             % (" ".join(command), code, err.read().decode()[-2000:]))
    return seconds, cpu, maxrss


def digest(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def time_variants(tool, args, data, jobs, directory):
    """The fastest run of each variant, and each round's seconds by variant."""
    best, rounds = {}, []
    for _ in range(args.repeat):
        rounds.append({})
        for name, extra in VARIANTS:
            figures = run(tool, args.schema, args.label, jobs, data, extra, directory)
            rounds[-1][name] = figures[0]
            if name not in best or figures[0] < best[name][0]:
                best[name] = figures
    # The lines do not change with the reports.
    digests = set()
    for name, extra in VARIANTS:
        out = os.path.join(directory, "lines.svm")
        run(tool, args.schema, args.label, jobs, data, extra, directory, out)
        digests.add(digest(out))
    if len(digests) != 1:
        raise SystemExit("the lines differ between the variants at -j %d" % jobs)
    return best, rounds


def median_cost(rounds, name):
    """The median over the rounds of the variant's cost over that round's plain run."""
    costs = sorted(r[name] / r["plain"] - 1 for r in rounds)
    middle = len(costs) // 2
    return costs[middle] if len(costs) % 2 else (costs[middle - 1] + costs[middle]) / 2


def distinct_data(directory, count):
    path = os.path.join(directory, "distinct-%d.jsonl" % count)
    with open(path, "w") as out:
        for i in range(count):
            out.write('{"label": %d, "v": "v%09d"}\n' % (i % 2, i))
    return path


def peaks_of(tool, schema, jobs, data, directory):
    """The lowest of two peak resident sizes (KiB) of plain, --stats and --vocab."""
    return {name: min(run(tool, schema, "label", jobs, data, extra, directory)[2]
                      for _ in range(2))
            for name, extra in VARIANTS[:3]}


def memory_per_value(tool, args, directory):
    schema = os.path.join(directory, "one-slot.schema")
    with open(schema, "w") as out:
        out.write("v 1 16777216 0\n")
    rows = []
    for count in args.distinct:
        data = distinct_data(directory, count)
        for jobs in args.memory_jobs:
            rows.append((count, jobs, peaks_of(tool, schema, jobs, data, directory)))
        os.remove(data)
    return rows


def write_wide_data(directory, name, slots, records, fields_of):
    """A schema of `slots` discrete slots and `records` records whose fields
    `fields_of(r)` gives as (slot, value) pairs; the schema's and the data's
    paths."""
    schema = os.path.join(directory, name + ".schema")
    with open(schema, "w") as out:
        for i in range(slots):
            out.write("s%d %d 1000 0\n" % (i, 100 + i))
    data = os.path.join(directory, name + ".jsonl")
    with open(data, "w") as out:
        for r in range(records):
            fields = ", ".join('"s%d": "x%d"' % field for field in fields_of(r))
            out.write('{"label": %d, %s}\n' % (r % 2, fields))
    return schema, data


def memory_of_wide_schema(tool, directory, slots=500, values=5, records=1000):
    """The rise of the peak resident size over the plain run for a schema of
    many discrete slots with a few values each: what the tables cost before
    they hold much."""
    schema, data = write_wide_data(directory, "wide", slots, records,
                                   lambda r: ((i, r % values) for i in range(slots)))
    peaks = peaks_of(tool, schema, 1, data, directory)
    os.remove(data)
    return slots, values, peaks


def time_of_sparse_wide_schema(tool, args, directory, slots=500, fields=5,
                               records=100000):
    """The fastest run of plain, --stats and --vocab, in seconds, for records
    holding a few of many slots."""
    def held(r):
        return sorted(set((r * 7919 + k * 104729) % slots for k in range(fields)))
    schema, data = write_wide_data(directory, "sparse", slots, records,
                                   lambda r: ((i, (r + i) % 50) for i in held(r)))
    best = {}
    for _ in range(args.repeat):
        for name, extra in VARIANTS[:3]:
            seconds = run(tool, schema, "label", 1, data, extra, directory)[0]
            best[name] = min(seconds, best.get(name, seconds))
    os.remove(data)
    return slots, fields, records, best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=200000,
                        help="records of the time workload (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1, help="generator seed (default: %(default)s)")
    parser.add_argument("--schema", default=os.path.join(HERE, "criteo.schema"))
    parser.add_argument("--label", default="label")
    parser.add_argument("--repeat", type=int, default=5,
                        help="rounds of the time variants; the fastest counts (default: %(default)s)")
    parser.add_argument("--jobs", default="1,2", help="thread counts (default: %(default)s)")
    parser.add_argument("--distinct", default="250000,1000000,2000000",
                        help="distinct values of the memory runs (default: %(default)s)")
    parser.add_argument("--memory-jobs", default="1,2",
                        help="thread counts of the memory runs (default: %(default)s)")
    parser.add_argument("--extract", default=None, help="path of dududura-extract")
    args = parser.parse_args(argv)
    args.distinct = [int(count) for count in args.distinct.split(",")]
    args.memory_jobs = [int(jobs) for jobs in args.memory_jobs.split(",")]

    tool = bench_extract.find_tool(args.extract)
    if not tool:
        raise SystemExit("dududura-extract not found: give --extract PATH")
    data = os.path.join(HERE, "data", "criteo-%d-seed%d.jsonl" % (args.records, args.seed))
    bench_extract.ensure_data(data, args.records, args.seed)
    print("machine: %s; load average %s" % (benchlib.machine_text(),
                                            " ".join("%.2f" % v for v in os.getloadavg())))
    print("tool: %s" % tool)
    print("workload: %s (%s records), schema %s" % (
        bench_extract.rel(data), format(args.records, ","), bench_extract.rel(args.schema)))

    met = True
    with tempfile.TemporaryDirectory() as directory:
        print("\n| -j | Variant | Time (s) | Records/s | vs plain, fastest | "
              "vs plain, median of rounds | Peak RSS (MiB) |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for jobs in [int(j) for j in args.jobs.split(",")]:
            best, rounds = time_variants(tool, args, data, jobs, directory)
            plain = best["plain"][0]
            for name, _ in VARIANTS:
                seconds, _, maxrss = best[name]
                print("| %d | %s | %.3f | %s | %+.1f%% | %+.1f%% | %.1f |" % (
                    jobs, name, seconds, format(int(args.records / seconds), ","),
                    100 * (seconds / plain - 1), 100 * median_cost(rounds, name),
                    maxrss / 1024))
            for name, limit in (("--stats", 0.15), ("--vocab", 0.40)):
                cost = median_cost(rounds, name)
                ok = cost <= limit
                met = met and ok
                print("target -j %d %s: %+.1f%% (at most %+.0f%%): %s"
                      % (jobs, name, 100 * cost, 100 * limit, "met" if ok else "NOT MET"))

        print("\n| Distinct values | -j | Plain peak (MiB) | --stats: bytes per value "
              "| --vocab: bytes per value |")
        print("|---:|---:|---:|---:|---:|")
        for count, jobs, peaks in memory_per_value(tool, args, directory):
            plain = peaks["plain"]
            print("| %s | %d | %.1f | %.1f | %.1f |" % (
                format(count, ","), jobs, plain / 1024,
                (peaks["--stats"] - plain) * 1024 / count,
                (peaks["--vocab"] - plain) * 1024 / count))
        slots, values, peaks = memory_of_wide_schema(tool, directory)
        print("\nA schema of %d discrete slots with %d values each, -j 1: plain peak %.1f MiB; "
              "--stats %+.1f MiB, --vocab %+.1f MiB" % (
                  slots, values, peaks["plain"] / 1024,
                  (peaks["--stats"] - peaks["plain"]) / 1024,
                  (peaks["--vocab"] - peaks["plain"]) / 1024))
        slots, fields, records, best = time_of_sparse_wide_schema(tool, args, directory)
        print("%s records of %d fields of a schema of %d discrete slots, -j 1: plain %.3f s; "
              "--stats %+.1f%%, --vocab %+.1f%%" % (
                  format(records, ","), fields, slots, best["plain"],
                  100 * (best["--stats"] / best["plain"] - 1),
                  100 * (best["--vocab"] / best["plain"] - 1)))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
