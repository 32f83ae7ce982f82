"""Writes Criteo-like click records as JSON lines, deterministically by seed.

    python bench/gen_criteo.py [--records N] [--seed S] [-o FILE]

Each record holds:
  - "label": 0 or 1, about 25% ones;
  - "I1".."I13": integer counts with skewed (log-normal-like) ranges, each
    missing from a share of the records as in the public Criteo logs;
  - "C1".."C26": 8-hex-digit categorical values drawn from Zipf-like
    vocabularies of a thousand to a few hundred thousand values, some missing;
  - "emb": a 16-element float vector.
A record is about 760 bytes of JSON. The matching schema is bench/criteo.schema.

Only random.Random.random() and gauss(), which is built on it, drive the draws,
so a seed gives the same file on every Python 3 version.
"""
import argparse
import json
import math
import random
import sys

# Share of records in which each integer feature is present, and the
# log-normal parameters (mu, sigma) of its value; a few features can be -1.
INTEGER_FEATURES = [
    # (present, mu, sigma, can_be_negative)
    (0.80, 0.8, 1.3, False),
    (1.00, 2.5, 2.2, True),
    (0.85, 2.0, 1.6, False),
    (0.78, 1.2, 1.2, False),
    (0.97, 9.0, 2.0, False),
    (0.85, 3.5, 2.0, False),
    (0.96, 1.5, 1.6, False),
    (1.00, 2.2, 1.0, False),
    (0.96, 4.5, 1.5, False),
    (0.80, 0.2, 0.6, False),
    (0.96, 1.0, 1.1, False),
    (0.40, 0.3, 1.0, False),
    (0.78, 1.3, 1.3, False),
]

# Vocabulary size, Zipf exponent and share of records in which each
# categorical feature is present.
CATEGORICAL_FEATURES = [
    (1460, 1.10, 1.00), (583, 1.05, 1.00), (300000, 1.15, 0.97),
    (200000, 1.10, 0.97), (3050, 1.20, 1.00), (1240, 1.30, 0.88),
    (12517, 1.10, 1.00), (6330, 1.40, 1.00), (1003, 1.60, 1.00),
    (93145, 1.05, 1.00), (5683, 1.10, 1.00), (250000, 1.15, 0.97),
    (3194, 1.10, 1.00), (2700, 1.50, 1.00), (14992, 1.05, 1.00),
    (180000, 1.10, 0.97), (1010, 1.40, 1.00), (5652, 1.10, 1.00),
    (2173, 1.20, 0.80), (1004, 1.50, 0.80), (270000, 1.15, 0.97),
    (1018, 1.60, 0.50), (1015, 1.50, 1.00), (100000, 1.10, 0.97),
    (1105, 1.30, 0.80), (142572, 1.05, 0.80),
]

VECTOR_LENGTH = 16
POSITIVE_RATE = 0.25
MASK64 = (1 << 64) - 1


def _mix64(x):
    """The splitmix64 finaliser: a well-spread 64-bit value from an integer."""
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


class ZipfVocabulary(object):
    """Values of one categorical feature: rank r (1 = most frequent) has
    probability roughly proportional to r**-exponent, up to `size` ranks."""

    def __init__(self, feature_number, size, exponent):
        self.salt = _mix64(0xC417E0 + feature_number) << 20
        self.size = size
        self.one_minus_s = 1.0 - exponent
        self.top = float(size + 1) ** self.one_minus_s - 1.0

    def rank(self, u):
        # Inverse CDF of the continuous power law on [1, size + 1).
        r = int((self.top * u + 1.0) ** (1.0 / self.one_minus_s))
        return min(max(r, 1), self.size)

    def value(self, rank):
        return "%08x" % (_mix64(self.salt + rank) & 0xFFFFFFFF)


def records(count, seed):
    """Yields `count` records as dicts, in a fixed key order."""
    rng = random.Random(seed)
    uniform = rng.random
    gauss = rng.gauss
    vocabularies = [ZipfVocabulary(i + 1, size, exponent)
                    for i, (size, exponent, _) in enumerate(CATEGORICAL_FEATURES)]
    integer_names = ["I%d" % (i + 1) for i in range(len(INTEGER_FEATURES))]
    categorical_names = ["C%d" % (i + 1) for i in range(len(CATEGORICAL_FEATURES))]
    for _ in range(count):
        # A latent click propensity ties the label loosely to a few features.
        propensity = uniform()
        record = {"label": 1 if uniform() < POSITIVE_RATE * (0.6 + 0.8 * propensity) else 0}
        for name, (present, mu, sigma, negative) in zip(integer_names, INTEGER_FEATURES):
            if uniform() >= present:
                continue
            if negative and uniform() < 0.05:
                record[name] = -1
            else:
                record[name] = int(math.exp(gauss(mu, sigma)))
        for name, vocabulary, (_, _, present) in zip(
                categorical_names, vocabularies, CATEGORICAL_FEATURES):
            if uniform() >= present:
                continue
            u = uniform()
            # Skew the first categorical features a little with the propensity.
            if name in ("C1", "C2", "C3"):
                u = u * (0.7 + 0.3 * propensity)
            record[name] = vocabulary.value(vocabulary.rank(u))
        record["emb"] = [round(gauss(0.0, 0.5), 6) for _ in range(VECTOR_LENGTH)]
        yield record


def write(out, count, seed):
    """Writes `count` records to the text stream `out`; returns the bytes written."""
    written = 0
    dumps = json.JSONEncoder(separators=(", ", ": ")).encode
    for record in records(count, seed):
        line = dumps(record) + "\n"
        out.write(line)
        written += len(line)
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Write Criteo-like JSON-lines records, deterministic by seed.")
    parser.add_argument("--records", type=int, default=200000,
                        help="number of records (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default: %(default)s)")
    parser.add_argument("-o", "--output", default="-", help="output file (default: stdout)")
    args = parser.parse_args(argv)
    if args.output == "-":
        written = write(sys.stdout, args.records, args.seed)
    else:
        with open(args.output, "w", encoding="ascii", newline="\n") as out:
            written = write(out, args.records, args.seed)
    sys.stderr.write("gen_criteo: %d records, %d bytes (%.0f bytes a record)\n"
                     % (args.records, written, written / max(args.records, 1)))


if __name__ == "__main__":
    main()
