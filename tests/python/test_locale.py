"""Number texts do not follow the host program's locale.

A Python host may switch LC_NUMERIC to a locale with a decimal comma; the
texts that the module hashes, writes or parses must stay those of the classic
locale. Each case runs in a fresh interpreter that sets such a locale first.
"""
import locale
import subprocess

import pytest

from conftest import crash_report, string_hash

COMMA_LOCALE = "de_DE.UTF-8"


def comma_locale_available():
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, COMMA_LOCALE)
        return locale.localeconv()["decimal_point"] == ","
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_ALL, saved)


pytestmark = pytest.mark.skipif(
    not comma_locale_available(),
    reason="locale %s is not generated (tools/bootstrap.sh makes it)" % COMMA_LOCALE)

PRELUDE = """
import locale
locale.setlocale(locale.LC_ALL, %r)
assert locale.localeconv()["decimal_point"] == ","
import dududura
""" % COMMA_LOCALE


def run_checked(run_python, code):
    proc = run_python(PRELUDE + code)
    assert proc.returncode == 0, crash_report(proc)
    return proc.stdout.splitlines()[-1]


@pytest.mark.parametrize(
    "value,text",
    [([1.5], "1.5"), ([1234567.0], "1.23457e+06"), ([0.00001], "1e-05"),
     ([-2.25, 3.0], "-2.25")],
    ids=["fraction", "exponent", "small", "first-of-two"])
def test_float_list_elements_hash_point_texts(run_python, schema, value, text):
    path = schema("a 101 1000000 0\n")
    last = run_checked(run_python, """
h = dududura.FeaHash(%r)
print(h.FeaRegister("a", %r)[0])
""" % (path, value))
    assert int(last) == 101 * 10 ** 7 + abs(string_hash(text)) % 1000000


def test_extracted_line_writes_and_reads_points(run_python, schema):
    # 1999999991808 and 1e30 are beyond the exact fixed-point path, the label
    # and 0.25 take it; "3.5" is parsed from a string.
    path = schema("big 101 1 1\nparsed 102 1 1\nemb 103 2 2\n")
    last = run_checked(run_python, """
e = dududura.LibsvmExtractor(%r, "y", False)
print(e.Extract('{"y": 0.5, "big": 1999999991808.0, "parsed": "3.5",'
                ' "emb": [0.25, 1e30]}'))
""" % path)
    assert last == ("0.500000 1010:1999999991808.000000 1020:3.500000 "
                    "1030:0.250000 1031:1000000015047466219876688855040.000000 ")

