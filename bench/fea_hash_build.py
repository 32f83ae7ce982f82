"""Cost of loading a schema: construction seconds and peak memory of
dududura.FeaHash(path) and dududura.LibsvmExtractor(path, "label", index),
each built in a fresh interpreter from a generated schema file.

    python bench/fea_hash_build.py [--repeat 3]
    python bench/fea_hash_build.py --buckets 10000000 --slots 10

Without --buckets it measures the standard schemas: 26 discrete slots of
1,000,000 buckets (the extractor with and without dense indices) and one
discrete slot of 2^30 buckets, against an empty schema, and checks the
targets: 26 x 1,000,000 buckets built in under 50 ms and under 1 MiB beyond an
empty schema. With --buckets it measures one schema of SLOTS slots sharing
BUCKETS buckets instead.

The slots are discrete (type 0) with three-digit slot ids from 101 on. The
peak memory of a construction is the rise of the peak resident size over the
resident size just before it; the retained memory the rise of the resident
size once it has returned. Each figure is the fastest (seconds) or the largest
(memory) of REPEAT constructions.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import benchlib  # noqa: E402

TARGET_SECONDS = 0.050
TARGET_BYTES = 1 << 20


def write_schema(path, buckets, slots):
    """Writes `slots` discrete slots holding `buckets` buckets in total
    (none at all for zero slots)."""
    if slots < 0 or buckets < slots:
        raise SystemExit("need at least one bucket per slot")
    digits = max(3, len(str(slots)) + 1)
    first_id = 10 ** (digits - 1) + 1
    with open(path, "w") as schema:
        for i in range(slots):
            size = buckets // slots + (1 if i < buckets % slots else 0)
            schema.write("f%d %d %d 0\n" % (i + 1, first_id + i, size))


def schema_file(slots, buckets, where):
    path = where or os.path.join(
        HERE, "data", "fea_hash_%dx%d.schema" % (slots, buckets // slots if slots else 0))
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    write_schema(path, buckets, slots)
    return path


def measure(kind, path, index, repeat):
    """The fastest seconds and the largest memory figures of `repeat`
    constructions, each in a fresh interpreter."""
    runs = [benchlib.measure_construction(kind, path, "label", index)
            for _ in range(max(repeat, 1))]
    return {"seconds": min(run["seconds"] for run in runs),
            "peak_bytes": max(run["peak_bytes"] for run in runs),
            "retained_bytes": max(run["retained_bytes"] for run in runs),
            "interpreter": runs[0]["interpreter"],
            "module": runs[0]["module"]}


def built_text(kind, index):
    if kind == "fea_hash":
        return "`FeaHash(path)`"
    return "`LibsvmExtractor(path, \"label\", %s)`" % index


def size_text(num_bytes):
    if abs(num_bytes) < 1 << 20:
        return "%.0f KiB" % (num_bytes / 1024.0)
    return "%.1f MiB" % benchlib.mib(num_bytes)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--buckets", type=int, default=None,
                        help="measure one schema of this many buckets in all instead of the "
                             "standard schemas")
    parser.add_argument("--slots", type=int, default=10,
                        help="number of slots sharing --buckets (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="constructions per figure (default: %(default)s)")
    parser.add_argument("--schema", default=None,
                        help="where to write the --buckets schema "
                             "(default: bench/data/fea_hash_SLOTSxSIZE.schema)")
    args = parser.parse_args(argv)

    if args.buckets is None:
        # (schema text, slots, buckets, whether the targets apply)
        schemas = [("26 x 1,000,000 buckets", 26, 26 * 1000000, True),
                   ("1 x 2^30 buckets", 1, 2 ** 30, False)]
    else:
        schemas = [("%d x %s buckets" % (args.slots, format(args.buckets // args.slots, ",")),
                    args.slots, args.buckets, False)]
    empty = schema_file(0, 0, None)
    rows = []  # (schema text, kind, index, figures, empty figures, targeted)
    baselines = {}
    for kind, index in [("fea_hash", False), ("extractor", False), ("extractor", True)]:
        baselines[(kind, index)] = measure(kind, empty, index, args.repeat)
        rows.append(("empty", kind, index, baselines[(kind, index)], None, False))
    for text, slots, buckets, targeted in schemas:
        path = schema_file(slots, buckets, None if args.buckets is None else args.schema)
        for kind, index in [("fea_hash", False), ("extractor", False), ("extractor", True)]:
            figures = measure(kind, path, index, args.repeat)
            rows.append((text, kind, index, figures, baselines[(kind, index)], targeted))
            sys.stdout.flush()

    first = rows[0][3]
    print("# Schema construction")
    print("interpreter: %s" % first["interpreter"])
    print("module:      %s" % first["module"])
    print("machine:     %s" % benchlib.machine_text())
    print("load:        %s (1, 5, 15 min)" % ", ".join("%.2f" % x for x in os.getloadavg()))
    print("figures:     fastest seconds and largest memory of %d constructions, each in a "
          "fresh interpreter" % max(args.repeat, 1))
    print("")
    print("| Schema | Built | Seconds | Peak memory | Retained | Peak beyond an empty schema |")
    print("|---|---|---:|---:|---:|---:|")
    for text, kind, index, figures, baseline, _ in rows:
        beyond = "" if baseline is None else size_text(
            figures["peak_bytes"] - baseline["peak_bytes"])
        print("| %s | %s | %.4f | %s | %s | %s |"
              % (text, built_text(kind, index), figures["seconds"],
                 size_text(figures["peak_bytes"]), size_text(figures["retained_bytes"]), beyond))
    targets = [row for row in rows if row[5]]
    if targets:
        print("")
        print("## Targets: under %.0f ms and under %s beyond an empty schema"
              % (TARGET_SECONDS * 1000, size_text(TARGET_BYTES)))
        for text, kind, index, figures, baseline, _ in targets:
            beyond = figures["peak_bytes"] - baseline["peak_bytes"]
            met = figures["seconds"] < TARGET_SECONDS and beyond < TARGET_BYTES
            print("- %s, %s: %.1f ms, %s beyond: %s"
                  % (text, built_text(kind, index), figures["seconds"] * 1000,
                     size_text(beyond), "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
