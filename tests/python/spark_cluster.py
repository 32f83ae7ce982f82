"""Helpers of the Spark job's tests: a standalone Spark master and worker on
127.0.0.1, and a wheel made from the build tree.

The cluster is started with the spark-class script that pyspark ships, on
free ports, with its logs, work and scratch folders in a folder of the test's;
both processes are stopped by their process ids.
"""
import base64
import csv
import hashlib
import io
import os
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path


def free_ports(count):
    """Ports free at the time of asking, on 127.0.0.1."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for one in sockets:
            one.bind(("127.0.0.1", 0))
        return [one.getsockname()[1] for one in sockets]
    finally:
        for one in sockets:
            one.close()


# JVMs that start quickly: these tests run short jobs on small inputs.
QUICK_JVM = "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC"
QUICK_SETTINGS = {
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    "spark.driver.extraJavaOptions": QUICK_JVM,
    "spark.executor.extraJavaOptions": QUICK_JVM,
}


def quick_conf_dir(folder):
    """A Spark configuration folder (for SPARK_CONF_DIR) of QUICK_SETTINGS,
    which spark-submit reads for every job it starts."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "spark-defaults.conf").write_text(
        "".join("%s %s\n" % item for item in QUICK_SETTINGS.items()))
    return folder


def spark_home():
    import pyspark

    return Path(pyspark.__file__).resolve().parent


class StandaloneCluster(object):
    """A master and one worker of two cores. The worker's environment is the
    test's less what would point executors at the build tree: a job has to
    say which Python and which dududura-extract its executors run."""

    WORKER_CORES = 2

    def __init__(self, folder, timeout=120):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        master_port, master_ui, worker_port, worker_ui = free_ports(4)
        self.url = "spark://127.0.0.1:%d" % master_port
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "DUDUDURA_EXTRACT", "PYSPARK_PYTHON")}
        self.conf_dir = quick_conf_dir(self.folder / "conf")
        env.update(SPARK_HOME=str(spark_home()), SPARK_LOCAL_IP="127.0.0.1",
                   SPARK_CONF_DIR=str(self.conf_dir), SPARK_DAEMON_JAVA_OPTS=QUICK_JVM,
                   SPARK_LOG_DIR=str(self.folder / "logs"),
                   SPARK_LOCAL_DIRS=str(self.folder / "scratch"),
                   SPARK_NO_DAEMONIZE="1")
        spark_class = str(spark_home() / "bin" / "spark-class")
        self.processes = []
        self.master = self._start("master", env, [
            spark_class, "org.apache.spark.deploy.master.Master", "--host", "127.0.0.1",
            "--port", str(master_port), "--webui-port", str(master_ui)])
        self._wait_for("master", "I have been elected leader", timeout)
        self.worker = self._start("worker", env, [
            spark_class, "org.apache.spark.deploy.worker.Worker", "--host", "127.0.0.1",
            "--port", str(worker_port), "--webui-port", str(worker_ui),
            "--cores", str(self.WORKER_CORES), "--memory", "2g",
            "--work-dir", str(self.folder / "work"), self.url])
        self._wait_for("worker", "Successfully registered with master", timeout)

    def _start(self, name, env, command):
        log = open(str(self.folder / (name + ".log")), "wb")
        process = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        log.close()
        self.processes.append(process)
        return process

    def log(self, name):
        path = self.folder / (name + ".log")
        return path.read_text(errors="replace") if path.exists() else ""

    def _wait_for(self, name, text, timeout):
        deadline = time.monotonic() + timeout
        process = self.processes[-1]
        while text not in self.log(name):
            if process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the Spark %s did not start:\n%s" % (name, self.log(name)))
            time.sleep(0.2)

    def stop(self):
        """Stops the worker, then the master, each by its process id."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def console_scripts(pyproject):
    """The [project.scripts] table of pyproject.toml."""
    import tomllib

    with open(str(pyproject), "rb") as source:
        return tomllib.load(source)["project"].get("scripts", {})


def make_wheel(folder, module, job, tool, scripts, version="0.1.0"):
    """Writes a wheel of the files that the project's wheel installs: the
    extension module and the Spark job at the top level, dududura-extract in
    the scripts folder, and the console scripts given. Returns its path,
    named as the project's wheels are."""
    tag = "cp%d%d" % sys.version_info[:2]
    name = "dududura-%s" % version
    entries = [
        (Path(module).name, Path(module).read_bytes(), 0o755),
        ("dududura_spark.py", Path(job).read_bytes(), 0o644),
        ("%s.data/scripts/dududura-extract" % name, Path(tool).read_bytes(), 0o755),
        ("%s.dist-info/METADATA" % name,
         ("Metadata-Version: 2.1\nName: dududura\nVersion: %s\n" % version).encode(), 0o644),
        ("%s.dist-info/WHEEL" % name,
         ("Wheel-Version: 1.0\nGenerator: dududura-tests\nRoot-Is-Purelib: false\n"
          "Tag: %s-%s-linux_x86_64\n" % (tag, tag)).encode(), 0o644),
        ("%s.dist-info/entry_points.txt" % name,
         ("[console_scripts]\n" + "".join("%s = %s\n" % item for item in scripts.items()))
         .encode(), 0o644),
    ]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data, _ in entries:
        writer.writerow([path, _digest(data), len(data)])
    writer.writerow(["%s.dist-info/RECORD" % name, "", ""])
    entries.append(("%s.dist-info/RECORD" % name, record.getvalue().encode(), 0o644))
    wheel = Path(folder) / ("%s-%s-%s-linux_x86_64.whl" % (name, tag, tag))
    with zipfile.ZipFile(str(wheel), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data, mode in entries:
            info = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return wheel
