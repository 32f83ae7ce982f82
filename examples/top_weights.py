"""Trains a logistic regression on libsvm lines and names its largest weights
through the vocabulary that dududura-extract wrote in the same run.

    python examples/top_weights.py train.svm vocab.tsv

The lines must hold dense ids (--index): column k of the matrix is then id k.
"""
import csv
import sys

from sklearn.datasets import load_svmlight_file
from sklearn.linear_model import LogisticRegression


def main(lines, vocab_path):
    features, labels = load_svmlight_file(lines, zero_based=True)
    model = LogisticRegression(max_iter=1000).fit(features, labels)

    # Every value that fell into an id, the most frequent first: several
    # values in one id is a hash collision, and the weight is theirs together.
    values = {}
    with open(vocab_path, newline="", encoding="utf-8") as vocab:
        for row in csv.DictReader(vocab, delimiter="\t", quoting=csv.QUOTE_NONE):
            values.setdefault(int(row["id"]), []).append(
                "%s=%s (%s)" % (row["feature"], row["value"], row["count"]))

    weights = model.coef_[0]
    for column in sorted(range(len(weights)), key=lambda k: -abs(weights[k]))[:6]:
        print("%+.3f  id %-3d %s" % (weights[column], column,
                                     ", ".join(values.get(column, ["?"]))))


if __name__ == "__main__":
    main(*sys.argv[1:])
