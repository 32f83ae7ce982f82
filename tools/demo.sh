#!/usr/bin/env bash
# Sets everything up and runs the main job on the bundled example: installs the
# dependencies, installs the package (module and command) into the reference
# interpreter's environment, and converts examples/records.jsonl to libsvm
# lines on stdout. The summary and the library's log lines go to stderr.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tools/interpreters.sh

# Only libsvm lines on stdout: the bootstrap's messages go to stderr.
bash tools/bootstrap.sh >&2
venv="$(venv_dir "$(reference_python)")"
echo "demo: installing dududura into $venv" >&2
"$venv/bin/python" -m pip install -q --disable-pip-version-check . >&2

"$venv/bin/dududura-extract" --schema examples/schema.conf --label click examples/records.jsonl
