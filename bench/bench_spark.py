"""Throughput of the Spark job (tools/spark_extract.py) on local[1] and local[2].

    python bench/bench_spark.py [--records N] [--seed S] [--repeat N] [--index]
                                [--max-buckets N]

Run it with an interpreter that has pyspark and dududura (the newest
interpreter's environment from tools/bootstrap.sh has pyspark; put a build of
the module on PYTHONPATH, e.g. PYTHONPATH=build/py3.13). It writes the
Criteo-like records of bench/gen_criteo.py to bench/data/ when missing, then
converts them with the job in a fresh Spark session per master, and prints
records per second: the whole job as the user waits for it (reading, one
extractor per partition, writing the part files), without the session's
start-up. The input is one plain file, read in Spark's default splits (at
most 128 MB, and at least one per core). Each split builds its own extractor,
so the schema load counts once per split: about 2 s for bench/criteo.schema
(2.6 million buckets) today. --max-buckets N caps every slot's bucket size at
N (the same records, the same work per record, a schema that loads in
milliseconds) to measure the job without that cost.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import benchlib  # noqa: E402
import gen_criteo  # noqa: E402
import spark_extract  # noqa: E402


def data_file(records, seed):
    path = os.path.join(HERE, "data", "criteo-%d-%d.jsonl" % (records, seed))
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "w") as out:
            gen_criteo.write(out, records, seed)
        os.rename(path + ".tmp", path)
    return path


def capped_schema(max_buckets, scratch):
    """bench/criteo.schema, or a copy with bucket sizes capped at max_buckets."""
    schema = os.path.join(HERE, "criteo.schema")
    if not max_buckets:
        return schema
    capped = os.path.join(scratch, "criteo-capped.schema")
    with open(schema) as source, open(capped, "w") as out:
        for line in source:
            name, slot, buckets, kind = line.split()
            if kind != "2":
                buckets = str(min(int(buckets), max_buckets))
            out.write("%s %s %s %s\n" % (name, slot, buckets, kind))
    return capped


def run_once(spark, path, schema, index, scratch):
    out = tempfile.mkdtemp(dir=scratch)
    os.rmdir(out)
    argv = ["--schema", schema, "--label", "label",
            "-o", out, path] + (["--index"] if index else [])
    started = time.perf_counter()
    status = spark_extract.run(spark, spark_extract.parse_arguments(argv))
    wall = time.perf_counter() - started
    if status != 0:
        raise SystemExit("the job failed with status %d" % status)
    shutil.rmtree(out)
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=200000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=2, help="runs per master; the fastest counts")
    parser.add_argument("--index", action="store_true", help="dense indices instead of feature hashes")
    parser.add_argument("--max-buckets", type=int, default=0,
                        help="cap the bucket size of every non-vector slot (0: as in the schema)")
    args = parser.parse_args()

    from pyspark.sql import SparkSession
    import pyspark

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    path = data_file(args.records, args.seed)
    print("# dududura Spark job benchmark")
    print("%s; pyspark %s; %s" % (benchlib.interpreter_text(), pyspark.__version__,
                                  benchlib.machine_text()))
    print("%d records (%.0f MB), %s, best of %d, load average %.1f" % (
        args.records, os.path.getsize(path) / 1e6,
        "dense indices" if args.index else "feature hashes", args.repeat, os.getloadavg()[0]))
    rows = []
    scratch = tempfile.mkdtemp(prefix="dududura-bench-spark-")
    schema = capped_schema(args.max_buckets, scratch)
    if args.max_buckets:
        print("bucket sizes capped at %d" % args.max_buckets)
    try:
        for master in ["local[1]", "local[2]"]:
            spark = (SparkSession.builder.master(master).appName("dududura-bench")
                     .config("spark.ui.enabled", "false").getOrCreate())
            spark.sparkContext.setLogLevel("ERROR")
            best = min(run_once(spark, path, schema, args.index, scratch)
                       for _ in range(args.repeat))
            spark.stop()
            rows.append((master, args.records / best, best))
            print("%s: %.2f s, %.0f records/s" % (master, best, args.records / best))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("load average after: %.1f" % os.getloadavg()[0])
    print()
    print("| Master | records/s | seconds |")
    print("|---|---:|---:|")
    for master, rate, seconds in rows:
        print("| `%s` | %s | %.1f |" % (master, format(int(round(rate)), ","), seconds))


if __name__ == "__main__":
    main()
