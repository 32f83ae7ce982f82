"""Cost of loading a large schema: builds dududura.FeaHash(path), which reads the
schema and numbers every bucket in the hash-to-index dictionary, from a
generated schema file, and prints the construction seconds, the peak memory
and the bytes per bucket.

    python bench/fea_hash_build.py [--buckets 10000000] [--slots 10] [--repeat 1]

The schema has SLOTS discrete slots (type 0) with three-digit slot ids from 101
on, sharing BUCKETS buckets. Each construction runs in a fresh interpreter, so
the memory figures are those of the construction alone: the peak is the rise
of the peak resident size over the resident size just before it, the retained
size the rise of the resident size once it has returned.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import benchlib  # noqa: E402


def write_schema(path, buckets, slots):
    """Writes `slots` discrete slots holding `buckets` buckets in total."""
    if slots < 1 or buckets < slots:
        raise SystemExit("need at least one slot and one bucket per slot")
    digits = max(3, len(str(slots)) + 1)
    first_id = 10 ** (digits - 1) + 1
    with open(path, "w") as schema:
        for i in range(slots):
            size = buckets // slots + (1 if i < buckets % slots else 0)
            schema.write("f%d %d %d 0\n" % (i + 1, first_id + i, size))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--buckets", type=int, default=10000000,
                        help="buckets in the whole schema (default: %(default)s)")
    parser.add_argument("--slots", type=int, default=10,
                        help="number of slots sharing them (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="constructions to run; the fastest is reported (default: %(default)s)")
    parser.add_argument("--schema", default=None,
                        help="where to write the schema (default: bench/data/fea_hash_SLOTSxSIZE.schema)")
    args = parser.parse_args(argv)

    path = args.schema or os.path.join(
        HERE, "data", "fea_hash_%dx%d.schema" % (args.slots, args.buckets // args.slots))
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    write_schema(path, args.buckets, args.slots)

    runs = [benchlib.measure_construction("fea_hash", path) for _ in range(max(args.repeat, 1))]
    best = min(runs, key=lambda run: run["seconds"])
    peak = max(run["peak_bytes"] for run in runs)
    retained = max(run["retained_bytes"] for run in runs)

    print("FeaHash construction from a schema of %d slots, %s buckets (%s)"
          % (args.slots, format(args.buckets, ","), path))
    print("  interpreter: %s" % best["interpreter"])
    print("  module:      %s" % best["module"])
    print("  machine:     %s" % benchlib.machine_text())
    print("  construction seconds: %.2f%s" % (
        best["seconds"],
        " (fastest of %d: %s)" % (len(runs), ", ".join("%.2f" % r["seconds"] for r in runs))
        if len(runs) > 1 else ""))
    print("  peak memory:          %.1f MiB  (%.1f bytes per bucket)"
          % (benchlib.mib(peak), float(peak) / args.buckets))
    print("  retained memory:      %.1f MiB  (%.1f bytes per bucket)"
          % (benchlib.mib(retained), float(retained) / args.buckets))


if __name__ == "__main__":
    main()
