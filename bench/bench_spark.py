"""Throughput of the Spark job (python/dududura_spark.py) beside the
command-line tool and Spark MLlib's FeatureHasher, on local[1] and local[2].

    python bench/bench_spark.py [--small N] [--large N] [--seed S] [--repeat N]
                                [--index] [--variants NAME,...]

Run it with an interpreter that has pyspark and dududura, and with
dududura-extract at hand (the newest interpreter's environment from
tools/bootstrap.sh has pyspark; e.g. PYTHONPATH=build/py3.13
DUDUDURA_EXTRACT=build/py3.13/tools/dududura-extract). It writes the
Criteo-like records of bench/gen_criteo.py to bench/data/ when missing, then
for each master starts one Spark session and, round after round, runs every
variant on the small and on the large input in turn (the variants
interleaved, so that a change of the machine's load hits them alike):

- `tool`: dududura-extract -j 1 (local[1]) or -j 2 (local[2]) -o FILE;
- `job`: the Spark job, the executors streaming byte ranges through the tool;
- `job-spark-readers`: the Spark job reading through Spark's text source;
- `mllib`: spark.read.json, FeatureHasher over every field (the vector's
  elements as numeric columns) and Spark's libsvm writer.

Each variant counts its fastest run of each size. The table gives the
marginal throughput, (large - small records) / (large - small seconds), in
which the start-up of a run cancels out, its ratio to the tool's, and the CPU
seconds per 100,000 records of the whole process tree (this process, the
JVM, the Python workers and the tool processes) over the marginal records.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))

import benchlib  # noqa: E402
import dududura_spark  # noqa: E402
import gen_criteo  # noqa: E402

VARIANTS = ["tool", "job", "job-spark-readers", "mllib"]
TICKS = os.sysconf("SC_CLK_TCK")


def data_file(records, seed):
    path = os.path.join(HERE, "data", "criteo-%d-%d.jsonl" % (records, seed))
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "w") as out:
            gen_criteo.write(out, records, seed)
        os.rename(path + ".tmp", path)
    return path


def tree_cpu_seconds(root=None):
    """CPU seconds of a process and its live descendants, each with what its
    ended children used."""
    root = root or os.getpid()
    children = {}
    stats = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid, parent = int(name), int(fields[1])
        children.setdefault(parent, []).append(pid)
        stats[pid] = sum(int(f) for f in fields[11:15])
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        total += stats.get(pid, 0)
        stack.extend(children.get(pid, []))
    return total / float(TICKS)


def tool_path():
    path = os.environ.get("DUDUDURA_EXTRACT") or shutil.which("dududura-extract")
    if not path:
        raise SystemExit("dududura-extract not found: set DUDUDURA_EXTRACT")
    return path


class Runner(object):
    def __init__(self, spark, cores, schema, index, scratch):
        self.spark, self.cores, self.schema = spark, cores, schema
        self.index, self.scratch = index, scratch

    def output(self):
        out = tempfile.mkdtemp(dir=self.scratch)
        os.rmdir(out)
        return out

    def options(self):
        return ["--schema", self.schema, "--label", "label"] + (["--index"] if self.index else [])

    def tool(self, path):
        out = self.output()
        subprocess.run([tool_path(), "-q", "-j", str(self.cores), "-o", out] + self.options() +
                       [path], check=True)
        os.remove(out)

    def job(self, path, extra=()):
        out = self.output()
        args = dududura_spark.parse_arguments(
            self.options() + list(extra) + ["-q", "-o", out, path])
        status = dududura_spark.run(self.spark, args)
        if status != 0:
            raise SystemExit("the job failed with status %d" % status)
        shutil.rmtree(out)

    def job_spark_readers(self, path):
        self.job(path, ["--spark-readers"])

    def mllib(self, path):
        from pyspark.ml.feature import FeatureHasher
        from pyspark.sql import functions as F

        out = self.output()
        frame = self.spark.read.schema(mllib_schema(path)).json(path)
        numeric = ["I%d" % n for n in range(1, 14)]
        categorical = ["C%d" % n for n in range(1, 27)]
        frame = frame.select(F.col("label").cast("double").alias("label"),
                             *(numeric + categorical +
                               [F.col("emb")[i].alias("emb%d" % i) for i in range(16)]))
        hasher = FeatureHasher(inputCols=numeric + categorical + ["emb%d" % i for i in range(16)],
                               outputCol="features", numFeatures=1 << 22,
                               categoricalCols=categorical)
        hasher.transform(frame).select("label", "features").write.format("libsvm").save(out)
        shutil.rmtree(out)


def mllib_schema(path):
    """The records' schema, as a Spark user would write it for them."""
    from pyspark.sql.types import (ArrayType, DoubleType, LongType, StringType, StructField,
                                   StructType)

    with open(path) as source:
        first = json.loads(source.readline())
    fields = [StructField("label", LongType())]
    fields += [StructField("I%d" % n, LongType()) for n in range(1, 14)]
    fields += [StructField("C%d" % n, StringType()) for n in range(1, 27)]
    fields.append(StructField("emb", ArrayType(DoubleType())))
    assert set(first) <= {f.name for f in fields}, sorted(first)
    return StructType(fields)


def measure(runner, variant, path):
    run = getattr(runner, variant.replace("-", "_"))
    cpu = tree_cpu_seconds()
    started = time.perf_counter()
    run(path)
    return time.perf_counter() - started, tree_cpu_seconds() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=100000)
    parser.add_argument("--large", type=int, default=400000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the fastest run counts")
    parser.add_argument("--index", action="store_true",
                        help="dense indices instead of feature hashes")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="comma-separated, of: %s" % ", ".join(VARIANTS))
    parser.add_argument("--masters", default="local[1],local[2]")
    args = parser.parse_args()
    variants = args.variants.split(",")
    for variant in variants:
        if variant not in VARIANTS:
            parser.error("no variant %r" % variant)

    from pyspark.sql import SparkSession
    import pyspark

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    sizes = [args.small, args.large]
    paths = [data_file(n, args.seed) for n in sizes]
    schema = os.path.join(HERE, "criteo.schema")
    print("# dududura Spark job benchmark")
    print("%s; pyspark %s; %s" % (benchlib.interpreter_text(), pyspark.__version__,
                                  benchlib.machine_text()))
    print("%s and %s records (%.0f and %.0f MB), %s, best of %d rounds, load average %.1f" % (
        format(sizes[0], ","), format(sizes[1], ","), os.path.getsize(paths[0]) / 1e6,
        os.path.getsize(paths[1]) / 1e6, "dense indices" if args.index else "feature hashes",
        args.repeat, os.getloadavg()[0]))
    scratch = tempfile.mkdtemp(prefix="dududura-bench-spark-")
    table = []
    try:
        for master in args.masters.split(","):
            cores = int(master[len("local["):-1])
            spark = (SparkSession.builder.master(master).appName("dududura-bench")
                     .config("spark.ui.enabled", "false")
                     .config("spark.ui.showConsoleProgress", "false").getOrCreate())
            spark.sparkContext.setLogLevel("ERROR")
            runner = Runner(spark, cores, schema, args.index, scratch)
            for variant in variants:
                measure(runner, variant, paths[0])  # warms the JVM up, not counted
            best = {}
            for round_number in range(args.repeat):
                for variant in variants:
                    for size, path in zip(sizes, paths):
                        wall, cpu = measure(runner, variant, path)
                        print("%s round %d %s %d: %.2f s, %.2f CPU-s" % (
                            master, round_number + 1, variant, size, wall, cpu), flush=True)
                        key = (variant, size)
                        if key not in best or wall < best[key][0]:
                            best[key] = (wall, cpu)
            spark.stop()
            for variant in variants:
                (small_wall, small_cpu), (large_wall, large_cpu) = [
                    best[(variant, n)] for n in sizes]
                records = sizes[1] - sizes[0]
                rate = records / (large_wall - small_wall)
                cpu = (large_cpu - small_cpu) * 100000.0 / records
                table.append((master, variant, rate, cpu, large_wall))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("load average after: %.1f" % os.getloadavg()[0])
    print()
    print("| Master | Variant | marginal records/s | vs the tool | CPU-s per 100k | "
          "seconds for %s |" % format(sizes[1], ","))
    print("|---|---|---:|---:|---:|---:|")
    for master, variant, rate, cpu, seconds in table:
        tool_rate = [r for m, v, r, _, _ in table if m == master and v == "tool"]
        ratio = "%.2fx" % (rate / tool_rate[0]) if tool_rate else ""
        print("| `%s` | %s | %s | %s | %.2f | %.2f |" % (
            master, variant, format(int(round(rate)), ","), ratio, cpu, seconds))


if __name__ == "__main__":
    main()
