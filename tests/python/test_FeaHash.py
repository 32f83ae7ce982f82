"""FeaHash from Python: loading schema files, SlotRegister, hashing values of
every kind into feature hashes (FeaRegister) and the way back from a feature
hash to its feature name (FeaHash2FeaName); schemas of any size."""
import os

import pytest

import dududura
from conftest import (INT32_MAX, INT32_MIN, LOG_LINE, bucket_of, crash_report,
                      string_hash)

UNKNOWN = "Caught an unknown exception!"
SLOT_ID_ILLEGAL = ("Slot ID illegal, each slot-id should has same digits,         "
                   "or its hight digit could not be zero.")
SCALAR_TYPE_ERROR = ("Current feature-value only belongs to         descrete or "
                     "continuous feature.")
CONTINUOUS_BUCKETS = ("The bucket-size of type 1 slot (continuous feature slot) "
                      "must be 1.")

# Slot 101 discrete with 1000 buckets, 102 continuous, 103 a vector of 3:
# the code width is 4.
BASIC = "city 101 1000 0\nprice 102 1 1\nemb 103 3 2\n"


def registered(fea_type, name, slot_id, bucket_size):
    return ("info", "Registered type %d feature '%s' to slot %d with %d as "
            "bucket-size." % (fea_type, name, slot_id, bucket_size))


def city(text):
    return 1010000 + bucket_of(text, 1000)


@pytest.fixture
def basic(schema):
    return dududura.FeaHash(schema(BASIC))


# ---- The string hash -----------------------------------------------------


@pytest.mark.parametrize("text, value", [
    ("", 6142509188972423790),
    ("a", 4993892634952068459),
    ("x", -5174332529364052081),
    ("abc", 3663726644998027833),
    ("1.500000", 1844111762737751408),
    ("1.5", -693753949743818705),
    ("-3", 5232152283435936420),
    ("abcdefgh", 8664279048047335611),
    ("abcdefghi", -5409788147785758033),
    ("\u00e9t\u00e9", -4581608927451115909),
])
def test_string_hash_helper_gives_the_gnu_std_hash(text, value):
    # Values of std::hash<std::string> of the GNU standard library (64-bit).
    assert string_hash(text) == value


# ---- Constructors and SlotRegister ----------------------------------------


def test_empty_constructor_logs_its_line(out):
    dududura.FeaHash()
    assert out.logs() == [("info", "Initializing `FeaHash`...")]


def test_file_constructor_logs_the_load(schema, out):
    path = schema(BASIC)
    dududura.FeaHash(path)
    assert out.logs() == [
        ("info", "Initializing `FeaHash` with config '%s'..." % path),
        registered(0, "city", 101, 1000),
        registered(1, "price", 102, 1),
        registered(2, "emb", 103, 3),
    ]


def test_unopenable_path_gives_an_empty_schema(tmp_path, out):
    path = str(tmp_path / "missing.conf")
    fea_hash = dududura.FeaHash(path)
    assert out.logs() == [("info", "Initializing `FeaHash` with config '%s'..." % path)]
    with pytest.raises(RuntimeError, match=UNKNOWN):
        fea_hash.FeaRegister("city", "x")


def test_slot_register_adds_a_hashing_slot_without_a_name_row(out):
    fea_hash = dududura.FeaHash()
    out.text()
    assert fea_hash.SlotRegister("a", 5, 10, 0) == 0
    assert out.logs() == [registered(0, "a", 5, 10)]
    assert fea_hash.FeaRegister("a", "x") == [500 + bucket_of("x", 10)]
    with pytest.raises(IndexError):
        fea_hash.FeaHash2FeaName(500 + bucket_of("x", 10))
    assert out.logs() == [("error", "In inner dict 'slot2fea_name', no key 5")]


def test_slot_register_keeps_the_first_slot_of_a_name_but_widens(out):
    fea_hash = dududura.FeaHash()
    fea_hash.SlotRegister("a", 5, 10, 0)
    out.text()
    assert fea_hash.SlotRegister("a", 6, 1000, 1) == 0
    assert out.logs() == [registered(1, "a", 6, 1000)]
    # Still discrete in slot 5, now with a four-character code.
    assert fea_hash.FeaRegister("a", "x") == [50000 + bucket_of("x", 10)]


@pytest.mark.parametrize("slot_type, hashes_x", [
    (256, lambda: [500 + bucket_of("x", 10)]),  # low 8 bits: discrete
    (200, lambda: []),                            # -56: carries nothing
    (5, lambda: []),
], ids=["256-is-discrete", "200", "5"])
def test_slot_register_logs_the_type_as_passed_and_keeps_8_bits(out, slot_type, hashes_x):
    fea_hash = dududura.FeaHash()
    out.text()
    fea_hash.SlotRegister("t", 5, 10, slot_type)
    assert out.logs() == [registered(slot_type, "t", 5, 10)]
    assert fea_hash.FeaRegister("t", "x") == hashes_x()


def test_slot_register_of_a_continuous_slot_with_many_buckets(out):
    fea_hash = dududura.FeaHash()
    out.text()
    fea_hash.SlotRegister("p", 7, 4, 1)
    # Once for the slot built, once for the copy the registry stores.
    assert out.logs() == [("error", CONTINUOUS_BUCKETS), ("error", CONTINUOUS_BUCKETS),
                          registered(1, "p", 7, 4)]
    with pytest.raises(RuntimeError, match=UNKNOWN):
        fea_hash.FeaRegister("p", 1.0)


# ---- Schema files ------------------------------------------------------------

# Each case: file content, then (feature, value, expected hashes) probes;
# expected is a list or an exception class.
SCHEMA_LOADS = [
    pytest.param("", [("a", "x", RuntimeError)], id="empty-file"),
    pytest.param("a 101 1 1\nb 102 1 1", [("a", 2, [1010]), ("b", 2, [1020])],
                 id="last-line-without-newline"),
    pytest.param("a 0123 1 1\nb 456 1 1\n", [("a", 2, [1230]), ("b", 2, [4560])],
                 id="first-line-leading-zero"),
    pytest.param("a +123 1 1\nb 456 1 1\n", [("a", 2, [1230])],
                 id="first-line-plus-sign"),
    pytest.param("a 101 1 1\nb -12 1 1\n", [("a", 2, [1010]), ("b", 2, [-120])],
                 id="negative-slot-id-of-same-width"),
    pytest.param("a 101 1 1 and more fields\n", [("a", 2, [1010])],
                 id="fields-after-the-fourth-ignored"),
    pytest.param("a 101 10 0\r\nb 102 1 1\r\n",
                 [("a", "x", [10100 + bucket_of("x", 10)]), ("b", 2, [10200])],
                 id="crlf-line-ends"),
    pytest.param("\na 101 1 1\n\n\r\nb 102 1 1\n", [("a", 2, [1010]), ("b", 2, [1020])],
                 id="empty-lines-skipped"),
    pytest.param("a 101 10 0\na 202 1000 1\n",
                 [("a", "x", [1010000 + bucket_of("x", 10)])],
                 id="repeated-name-first-slot-wins-width-grows"),
    pytest.param("d 101 10 256\nc 102 1 257\n",
                 [("d", "x", [10100 + bucket_of("x", 10)]), ("c", 2, [10200])],
                 id="slot-type-low-8-bits"),
    pytest.param("a 101 9 0\nb 102 10 0\nc 103 100 0\nd 104 1 1\n",
                 [("a", "x", [101000 + bucket_of("x", 9)]),
                  ("b", "x", [102000 + bucket_of("x", 10)]), ("d", 2, [104000])],
                 id="width-of-widest-bucket-size"),
    pytest.param(" 101 1 1\n", [("", 2, [1010])], id="empty-feature-name"),
    pytest.param("a 101 \t1 \t1\n", [("a", 2, [1010])], id="tab-before-numbers"),
    pytest.param("z 0 10 0\n", [("z", "x", [bucket_of("x", 10)])],
                 id="slot-zero-hash-is-the-bucket"),
    pytest.param("a 101 1 1\nb 101 10 0\n",
                 [("a", 2, [10100]), ("b", "x", [10100 + bucket_of("x", 10)])],
                 id="two-names-one-slot-id"),
]


@pytest.mark.parametrize("content, probes", SCHEMA_LOADS)
def test_schema_file_loads(schema, content, probes):
    fea_hash = dududura.FeaHash(schema(content))
    for feature, value, expected in probes:
        if isinstance(expected, type):
            with pytest.raises(expected):
                fea_hash.FeaRegister(feature, value)
        else:
            assert fea_hash.FeaRegister(feature, value) == expected, feature


def test_empty_lines_are_skipped_with_a_warning(schema, out):
    path = schema("a 101 1 1\n\nb 102 1 1\n\r\n")
    dududura.FeaHash(path)
    logs = out.logs()
    assert ("warning", "Skipping empty line 2 of schema '%s'." % path) in logs
    assert ("warning", "Skipping empty line 4 of schema '%s'." % path) in logs
    assert [level for level, _ in logs].count("warning") == 2


def test_repeated_name_logs_both_registrations(schema, out):
    path = schema("a 101 10 0\na 202 1000 1\n")
    dududura.FeaHash(path)
    assert out.logs()[1:] == [registered(0, "a", 101, 10), registered(1, "a", 202, 1000)]


# Each case: file content, exception, the texts its message must hold
# ({path} is replaced by the file's path).
SCHEMA_FAILS = [
    pytest.param("a 123 1 1\nb 0123 1 1\n", RuntimeError, [UNKNOWN],
                 id="later-leading-zero"),
    pytest.param("a 101 1 1\nb +12 1 1\n", RuntimeError, [UNKNOWN], id="plus-12"),
    pytest.param("a 101 1 1\nb +101 1 1\n", RuntimeError, [UNKNOWN], id="plus-101"),
    pytest.param("a 101 1 1\nb 12x 1 1\n", RuntimeError, [UNKNOWN], id="12x"),
    pytest.param("a 101 1 1\nb 101x 1 1\n", RuntimeError, [UNKNOWN], id="101x"),
    pytest.param("a 101 1 1\nb 1234 1 1\n", RuntimeError, [UNKNOWN], id="1234"),
    pytest.param("a 101 1 1\nb 12 1 1\n", RuntimeError, [UNKNOWN], id="12"),
    pytest.param("a  101 1 1\n", ValueError, ["stol"], id="two-spaces"),
    pytest.param("a 101 10\n", ValueError, ["{path}:1", "'a 101 10'"],
                 id="three-fields"),
    pytest.param("a\n", ValueError, ["{path}:1", "'a'"], id="one-field"),
    pytest.param(" \n", ValueError, ["{path}:1", "' '"], id="only-a-space"),
    pytest.param("\t\n", ValueError, ["{path}:1", "'\t'"], id="only-a-tab"),
    pytest.param("a 101 1 1\n\nc 103\n", ValueError, ["{path}:3", "'c 103'"],
                 id="short-line-after-empty-line"),
    pytest.param("a 101 1 1\r\nb 102 1\r\n", ValueError, ["{path}:2", "'b 102 1\r'"],
                 id="short-crlf-line"),
    pytest.param("a 2147483648 1 1\n", IndexError, ["{path}:1", "2147483648",
                                                   "'a 2147483648 1 1'"],
                 id="slot-id-above-int32"),
    pytest.param("a -2147483649 1 1\n", IndexError, ["{path}:1", "-2147483649"],
                 id="slot-id-below-int32"),
    pytest.param("a 1000000000 1 1\nb 9999999999 1 1\n", IndexError,
                 ["{path}:2", "9999999999"], id="slot-id-above-int32-line-2"),
    pytest.param("a 1000000000 2147483647 0\n", OverflowError, ["{path}", "'a'"],
                 id="hashes-beyond-int64"),
    pytest.param("a 92233721 -2147483648 0\n", OverflowError, ["{path}"],
                 id="hashes-just-beyond-int64"),
    pytest.param("a -999999999 -2147483648 0\n", OverflowError, ["{path}"],
                 id="negative-hashes-beyond-int64"),
]


@pytest.mark.parametrize("content, raised, texts", SCHEMA_FAILS)
def test_schema_file_failures(schema, content, raised, texts):
    path = schema(content)
    with pytest.raises(raised) as caught:
        dududura.FeaHash(path)
    assert type(caught.value) is raised
    message = str(caught.value)
    for text in texts:
        assert text.format(path=path) in message


# A schema written in another encoding than UTF-8 (here Latin-1) must still
# fail with its own exception and a message Python can read.
@pytest.mark.parametrize("content, raised, text", [
    (b"caf\xe9 101 10\n", ValueError, "{path}:1"),
    (b"a 101 1 1\ncaf\xe9 3000 1 1\n", RuntimeError, "Caught"),
    (b"caf\xe9 3000000000 1 1\n", IndexError, "{path}:1"),
    (b"caf\xe9 1000000000 2147483647 0\n", OverflowError, "{path}"),
], ids=["short-line", "slot-id-rule", "slot-id-range", "hash-range"])
def test_schema_failures_naming_text_that_is_not_utf8(schema, content, raised, text):
    path = schema(content)
    with pytest.raises(Exception) as caught:
        dududura.FeaHash(path)
    assert type(caught.value) is raised
    assert text.format(path=path) in str(caught.value)


def test_slot_id_rule_violation_logs_before_failing(schema, out):
    path = schema("a 101 1 1\nb 0101 1 1\n")
    with pytest.raises(RuntimeError, match=UNKNOWN):
        dududura.FeaHash(path)
    assert out.logs()[-1] == ("error", SLOT_ID_ILLEGAL)


def test_hashes_at_the_edge_of_int64_load_and_hash(schema, run_python):
    # Slot 92233720 with code width 11 reaches 9223372002147483647 at most.
    path = schema("a 92233720 -2147483648 0\n")
    proc = run_python("""
        import dududura
        fea_hash = dududura.FeaHash(%r)
        print(fea_hash.FeaRegister("a", "x"))
    """ % path)
    assert proc.returncode == 0, crash_report(proc)
    assert proc.stdout.splitlines()[-1] == "[%d]" % (
        92233720 * 10 ** 11 + abs(string_hash("x")) % 2 ** 31)


# ---- FeaRegister -------------------------------------------------------------

FEA_REGISTER = [
    # Discrete: the text of the value decides the bucket.
    pytest.param("city", "x", [city("x")], id="str"),
    pytest.param("city", b"x", [city("x")], id="bytes"),
    pytest.param("city", "", [city("")], id="empty-str"),
    pytest.param("city", 7, [city("7")], id="int"),
    pytest.param("city", -3, [city("-3")], id="negative-int"),
    pytest.param("city", True, [city("1")], id="bool-is-int"),
    pytest.param("city", 1.5, [city("1.500000")], id="float-fixed"),
    pytest.param("city", 1e-7, [city("0.000000")], id="tiny-float"),
    pytest.param("city", 0.1, [city("0.100000")], id="float-narrowed"),
    pytest.param("city", 3.0, [city("3.000000")], id="float-3"),
    pytest.param("city", 2 ** 31, [city("2147483648.000000")], id="int-above-int32"),
    pytest.param("city", -2 ** 31 - 1, [city("-2147483648.000000")],
                 id="int-below-int32-to-float32"),
    pytest.param("city", [1.5], [city("1.5")], id="float-list-general"),
    pytest.param("city", [2.0, 1234567.0, 0.00001],
                 [city("2"), city("1.23457e+06"), city("1e-05")], id="float-list-forms"),
    pytest.param("city", ["a", "b", "a"], [city("a"), city("b"), city("a")],
                 id="str-list-repeats-kept"),
    pytest.param("city", ("a", b"b"), [city("a"), city("b")], id="str-tuple"),
    pytest.param("city", [16777217, -3], [city("16777217"), city("-3")], id="int-list"),
    pytest.param("city", [16777217, 0.5], [city("1.67772e+07"), city("0.5")],
                 id="mixed-list-is-float-list"),
    pytest.param("city", [True, False], [city("1"), city("0")], id="bool-list-is-int-list"),
    pytest.param("city", [2 ** 31], [city("2.14748e+09")], id="big-int-list-is-float-list"),
    pytest.param("city", [], [], id="empty-list"),
    # Continuous: one hash, bucket 0, whatever the number.
    pytest.param("price", 3, [1020000], id="continuous-int"),
    pytest.param("price", 3.5, [1020000], id="continuous-float"),
    pytest.param("price", "3.5", [1020000], id="continuous-str"),
    pytest.param("price", "  2.5abc", [1020000], id="continuous-str-prefix"),
    pytest.param("price", 2 ** 40, [1020000], id="continuous-big-int"),
    pytest.param("price", False, [1020000], id="continuous-bool"),
    # Vector: element i goes to bucket i.
    pytest.param("emb", [0.5, 0, 7], [1030000, 1030001, 1030002], id="vector-mixed"),
    pytest.param("emb", [1, 2, 3], [1030000, 1030001, 1030002], id="vector-int"),
    pytest.param("emb", ["1", " 2", "3e3"], [1030000, 1030001, 1030002],
                 id="vector-str"),
    pytest.param("emb", (0.5, 0.25, 1.0), [1030000, 1030001, 1030002],
                 id="vector-tuple"),
]


@pytest.mark.parametrize("feature, value, expected", FEA_REGISTER)
def test_fea_register(basic, feature, value, expected):
    assert basic.FeaRegister(feature, value) == expected


def test_discrete_int_and_float_differ_continuous_do_not(basic):
    assert basic.FeaRegister("city", 3) != basic.FeaRegister("city", 3.0)
    assert basic.FeaRegister("price", 3) == basic.FeaRegister("price", 3.0)


@pytest.mark.parametrize("feature, value, raised, message", [
    pytest.param("nope", "x", RuntimeError, UNKNOWN, id="no-slot"),
    pytest.param("nope", [1], RuntimeError, UNKNOWN, id="no-slot-list"),
    pytest.param("price", [1.0], RuntimeError, UNKNOWN, id="list-in-continuous"),
    pytest.param("price", [], RuntimeError, UNKNOWN, id="empty-list-in-continuous"),
    pytest.param("price", "abc", ValueError, "stof", id="continuous-not-a-number"),
    pytest.param("price", "1e99", IndexError, "stof", id="continuous-out-of-range"),
    pytest.param("emb", 5, RuntimeError, UNKNOWN, id="scalar-in-vector"),
    pytest.param("emb", [1, 2], RuntimeError, UNKNOWN, id="short-vector"),
    pytest.param("emb", [1, 2, 3, 4], RuntimeError, UNKNOWN, id="long-vector"),
    pytest.param("emb", [], RuntimeError, UNKNOWN, id="empty-vector"),
    pytest.param("emb", ["a", "1", "2"], ValueError, "stof", id="vector-not-numbers"),
    pytest.param("emb", ["1", "1e99", "2"], IndexError, "stof", id="vector-out-of-range"),
])
def test_fea_register_failures(basic, feature, value, raised, message):
    with pytest.raises(raised) as caught:
        basic.FeaRegister(feature, value)
    assert type(caught.value) is raised
    assert str(caught.value) == message


@pytest.mark.parametrize("value", [None, {"a": 1}, ["a", 1], [1, "a"], 2 ** 1024,
                                   [[1]], object()],
                         ids=["None", "dict", "str-then-int", "int-then-str",
                              "int-beyond-double", "nested-list", "object"])
def test_fea_register_refuses_other_kinds(basic, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        basic.FeaRegister("city", value)


def test_fea_register_logs_for_a_scalar_in_a_vector_slot(basic, out):
    with pytest.raises(RuntimeError):
        basic.FeaRegister("emb", "x")
    assert out.logs() == [("error", SCALAR_TYPE_ERROR)]


def test_fea_register_logs_for_a_list_in_a_continuous_slot(basic, out):
    with pytest.raises(RuntimeError):
        basic.FeaRegister("price", ["1"])
    assert [level for level, _ in out.logs()] == ["error"]


def test_fea_register_in_a_slot_of_another_type(out):
    fea_hash = dududura.FeaHash()
    fea_hash.SlotRegister("o", 5, 3, 5)
    out.text()
    assert fea_hash.FeaRegister("o", [1, 2, 3]) == []
    assert out.logs() == []
    assert fea_hash.FeaRegister("o", "x") == []
    assert out.logs() == [("error", SCALAR_TYPE_ERROR)]


def test_fea_register_changes_nothing_on_failure(basic):
    before = basic.FeaRegister("city", "x")
    with pytest.raises(RuntimeError):
        basic.FeaRegister("nope", "x")
    with pytest.raises(RuntimeError):
        basic.FeaRegister("nope", "x")
    assert basic.FeaRegister("city", "x") == before


def test_wider_bucket_size_widens_later_hashes(basic):
    assert basic.FeaRegister("city", "x") == [city("x")]
    basic.SlotRegister("wide", 9, 10000, 0)
    assert basic.FeaRegister("city", "x") == [10100000 + bucket_of("x", 1000)]
    assert basic.FeaRegister("price", 1) == [10200000]


def test_continuous_slot_with_many_buckets_cannot_hash(schema):
    fea_hash = dududura.FeaHash(schema("p 102 4 1\n"))
    with pytest.raises(RuntimeError, match=UNKNOWN):
        fea_hash.FeaRegister("p", 1.0)


# Hashing into bucket sizes at their edges runs in a fresh interpreter.
@pytest.mark.parametrize("bucket_size, value, expected", [
    (0, "x", "ValueError"),
    (0, 5, "ValueError"),
    (0, [], "[]"),
    (-1, "x", "[500]"),
    (-10, "x", "[%d]" % (5000 + bucket_of("x", 10))),
    (INT32_MIN, "x", "[%d]" % (5 * 10 ** 11 + abs(string_hash("x")) % 2 ** 31)),
    (INT32_MAX, "x", "[%d]" % (5 * 10 ** 10 + bucket_of("x", INT32_MAX))),
], ids=["zero-str", "zero-int", "zero-empty-list", "minus-1", "minus-10", "int32-min",
        "int32-max"])
def test_fea_register_at_edge_bucket_sizes(run_python, bucket_size, value, expected):
    proc = run_python("""
        import dududura
        fea_hash = dududura.FeaHash()
        fea_hash.SlotRegister("d", 5, %d, 0)
        try:
            print("RESULT", fea_hash.FeaRegister("d", %r))
        except ValueError as e:
            print("RESULT ValueError", e)
    """ % (bucket_size, value))
    assert proc.returncode == 0, crash_report(proc)
    results = [line[len("RESULT "):] for line in proc.stdout.splitlines()
               if line.startswith("RESULT ")]
    assert len(results) == 1, crash_report(proc)
    if expected == "ValueError":
        assert results[0].startswith("ValueError ")
        assert "'d'" in results[0]
        assert "bucket-size 0" in results[0]
    else:
        assert results[0] == expected


def test_hash_beyond_int64_fails_the_conversion(run_python):
    proc = run_python("""
        import dududura
        fea_hash = dududura.FeaHash()
        fea_hash.SlotRegister("d", 1234567890, 1000000000, 0)
        try:
            print("RESULT", fea_hash.FeaRegister("d", "x"))
        except IndexError as e:
            print("RESULT IndexError", e)
    """)
    assert proc.returncode == 0, crash_report(proc)
    assert "RESULT IndexError stol" in proc.stdout.splitlines()


# ---- FeaHash2FeaName ---------------------------------------------------------


@pytest.fixture
def named(schema):
    # Code width 4; "alias" shares slot 101 with "city".
    return dududura.FeaHash(schema("city 101 1000 0\nprice 102 1 1\nalias 101 10 0\n"))


@pytest.mark.parametrize("fea_hash, name", [
    (1010037, "city"),
    (1010000, "city"),
    (1019999, "city"),  # bucket beyond the slot's bucket size
    (1020000, "price"),
    (101, "city"),      # shorter than the code width: the whole text
    (102, "price"),
])
def test_fea_hash_to_fea_name(named, fea_hash, name):
    assert named.FeaHash2FeaName(fea_hash) == name


def test_fea_hash_to_fea_name_of_every_hash_of_fea_register(named):
    for value in ["a", "b", "c", "Z"]:
        for fea_hash in named.FeaRegister("city", value):
            assert named.FeaHash2FeaName(fea_hash) == "city"


@pytest.mark.parametrize("fea_hash, key", [
    (9990000, "999"),
    (1010, ""),        # exactly the code width: the empty slot part
    (-5, "-5"),
    (0, "0"),
    (9223372036854775807, "922337203685477"),
    (-9223372036854775808, "-922337203685477"),
])
def test_fea_hash_to_fea_name_without_match(named, out, fea_hash, key):
    with pytest.raises(IndexError) as caught:
        named.FeaHash2FeaName(fea_hash)
    assert str(fea_hash) in str(caught.value)
    assert out.logs() == [("error", "In inner dict 'slot2fea_name', no key " + key)]


def test_fea_hash_to_fea_name_of_a_negative_slot(schema):
    fea_hash = dududura.FeaHash(schema("a 101 1 1\nb -12 1 1\n"))
    assert fea_hash.FeaHash2FeaName(-120) == "b"
    assert fea_hash.FeaHash2FeaName(fea_hash.FeaRegister("b", 1)[0]) == "b"


def test_fea_hash_to_fea_name_of_a_repeated_name_row(schema):
    fea_hash = dududura.FeaHash(schema("a 101 10 0\na 202 1000 1\n"))
    assert fea_hash.FeaHash2FeaName(2020000) == "a"


def test_fea_hash_to_fea_name_on_an_empty_schema(out):
    fea_hash = dududura.FeaHash()
    out.text()
    with pytest.raises(IndexError):
        fea_hash.FeaHash2FeaName(12345)
    assert out.logs() == [("error", "In inner dict 'slot2fea_name', no key 12345")]


def test_fea_hash_to_fea_name_uses_the_current_width(named):
    named.SlotRegister("wide", 9, 10000, 0)
    assert named.FeaHash2FeaName(10100000) == "city"
    with pytest.raises(IndexError):
        named.FeaHash2FeaName(1010000)


# ---- Schemas of any size -----------------------------------------------------

# The address sanitizer's runtime reserves terabytes of address space, so a
# process under it cannot be given a ceiling.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

# Caps the address space of the process at what it uses now plus `extra`
# bytes, so that anything sized by the buckets of a schema fails at once.
LIMIT_ADDRESS_SPACE = """
import resource
def limit_address_space(extra):
    with open("/proc/self/status") as status:
        used = [int(line.split()[1]) * 1024 for line in status
                if line.startswith("VmSize:")][0]
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))
"""


def printed_lines(proc):
    """What the snippet printed, without the library's log lines."""
    return [line for line in proc.stdout.splitlines() if not LOG_LINE.match(line)]


def test_schema_of_a_billion_buckets_loads_hashes_and_extracts(schema, run_python):
    path = schema("big 101 1073741824 0\nprice 102 1 1\n")  # code width 10
    proc = run_python(LIMIT_ADDRESS_SPACE + """
import dududura
if not %r:
    limit_address_space(256 << 20)
fea_hash = dududura.FeaHash(%r)
print(fea_hash.FeaRegister("big", "x"))
for index in (False, True):
    extractor = dududura.LibsvmExtractor(%r, "click", index)
    print(extractor.Extract('{"click": 1, "big": "x", "price": 2.5}'))
""" % (UNDER_ASAN, path, path))
    assert proc.returncode == 0, crash_report(proc)
    bucket = bucket_of("x", 2 ** 30)
    assert printed_lines(proc) == [
        "[%d]" % (1010000000000 + bucket),
        "1.000000 %d:1 1020000000000:2.500000 " % (1010000000000 + bucket),
        "1.000000 %d:1 1073741825:2.500000 " % (1 + bucket),
    ]


@pytest.mark.skipif(UNDER_ASAN, reason="needs a ceiling on the address space")
@pytest.mark.parametrize("construct", [
    "dududura.FeaHash(%r)",
    "dududura.LibsvmExtractor(%r, 'click', True)",
], ids=["FeaHash", "LibsvmExtractor"])
def test_construction_out_of_memory_raises_memory_error(schema, run_python, construct):
    # A schema line of 64 MiB cannot even be read within 32 MiB more.
    path = schema(b"f" * (64 << 20) + b" 101 10 0\n")
    proc = run_python(LIMIT_ADDRESS_SPACE + """
import dududura
limit_address_space(32 << 20)
try:
    built = %s
except MemoryError:
    print("MemoryError")
else:
    print("built")
""" % (construct % path))
    assert proc.returncode == 0, crash_report(proc)
    assert printed_lines(proc) == ["MemoryError"], crash_report(proc)
