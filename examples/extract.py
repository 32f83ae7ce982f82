"""Converts JSON-lines event records into libsvm training lines.

    python examples/extract.py [--index] [SCHEMA] [RECORDS]

Defaults to the bundled schema.conf and records.jsonl, with the label taken
from each record's "click" field. Lines go to stdout; the library's own log
lines appear on stdout too, where they fall.
"""
import argparse
import os
import sys

import dududura

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("schema", nargs="?", default=os.path.join(HERE, "schema.conf"))
    parser.add_argument("records", nargs="?", default=os.path.join(HERE, "records.jsonl"))
    parser.add_argument("--label", default="click", help="field holding the label")
    parser.add_argument("--index", action="store_true",
                        help="write dense indices 1, 2, 3, ... instead of feature hashes")
    args = parser.parse_args()

    extractor = dududura.LibsvmExtractor(args.schema, args.label, args.index)
    with open(args.records, encoding="utf-8") as records:
        for line in records:
            if line.strip():
                # Flush each line so it stays in order with the library's
                # log lines, which are written to the same stdout natively.
                print(extractor.Extract(line), flush=True)


if __name__ == "__main__":
    sys.exit(main())
