"""LibsvmExtractor from Python: JSON records into libsvm lines, with feature
hashes or dense indices as ids, the label rules, the value texts and every
way a record can fail."""
import sys

import pytest

import dududura
from conftest import bucket_of

UNKNOWN = "Caught an unknown exception!"
CONTINUOUS_BUCKETS = ("The bucket-size of type 1 slot (continuous feature slot) "
                      "must be 1.")
EMPTY_ARRAY = "Vector value could not be a empty array."
INDEX_WARNING = "`LibsvmExtractor` will convert feature-hash to index maginitude..."

# age: continuous slot 101; city: 100 buckets in slot 102; emb: a vector of 3
# in slot 103. The code width is 3.
EXAMPLE = "age 101 1 1\ncity 102 100 0\nemb 103 3 2\n"
RECORD = '{"click": 1, "age": 25, "emb": [0.5, 1, -2], "other": "x"}'


@pytest.fixture
def example(schema):
    return schema(EXAMPLE)


@pytest.fixture
def by_hash(example):
    return dududura.LibsvmExtractor(example, "click", False)


@pytest.fixture
def by_index(example):
    return dududura.LibsvmExtractor(example, "click", True)


def city(text):
    return 102000 + bucket_of(text, 100)


# ---- The worked example ------------------------------------------------------


def test_example_record_with_feature_hashes(by_hash):
    assert by_hash.Extract(RECORD) == (
        "1.000000 101000:25.000000 103000:0.500000 103001:1.000000 103002:-2.000000 ")


def test_example_record_with_dense_indices(by_index):
    assert by_index.Extract(RECORD) == (
        "1.000000 1:25.000000 102:0.500000 103:1.000000 104:-2.000000 ")


def test_example_record_with_a_city(by_hash, by_index):
    record = '{"click": 1, "age": 25, "emb": [0.5, 1, -2], "city": "x"}'
    assert by_hash.Extract(record) == (
        "1.000000 101000:25.000000 %d:1 103000:0.500000 103001:1.000000 "
        "103002:-2.000000 " % city("x"))
    assert by_index.Extract(record) == (
        "1.000000 1:25.000000 %d:1 102:0.500000 103:1.000000 104:-2.000000 "
        % (2 + bucket_of("x", 100)))


def test_dense_indices_follow_slot_ids_not_file_order(schema):
    path = schema("emb 103 3 2\ncity 102 100 0\nage 101 1 1\n")
    extractor = dududura.LibsvmExtractor(path, "click", True)
    assert extractor.Extract(RECORD) == (
        "1.000000 1:25.000000 102:0.500000 103:1.000000 104:-2.000000 ")


def test_dense_indices_of_a_negative_slot(schema):
    path = schema("n -12 1 1\na 101 2 2\n")
    extractor = dududura.LibsvmExtractor(path, "l", True)
    assert extractor.Extract('{"n": 4, "a": [1, 2]}') == (
        "null 1:4.000000 2:1.000000 3:2.000000 ")
    extractor = dududura.LibsvmExtractor(path, "l", False)
    assert extractor.Extract('{"n": 4, "a": [1, 2]}') == (
        "null -120:4.000000 1010:1.000000 1011:2.000000 ")


# ---- Construction -------------------------------------------------------------


def test_construction_with_index_logs_the_warning_between_the_schemas(example, out):
    dududura.LibsvmExtractor(example, "click", True)
    logs = out.logs()
    assert logs[:3] == [
        ("info", "Initializing `FeaHash`..."),
        ("warning", INDEX_WARNING),
        ("info", "Initializing `FeaHash` with config '%s'..." % example),
    ]
    assert len(logs) == 6
    assert all(level == "info" for level, _ in logs[3:])


def test_construction_without_index_logs_no_warning(example, out):
    dududura.LibsvmExtractor(example, "click", False)
    assert [level for level, _ in out.logs()] == ["info"] * 5


def test_default_extractor(out):
    extractor = dududura.LibsvmExtractor()
    assert out.logs() == [("info", "Initializing `FeaHash`...")]
    assert extractor.Extract('{"a": 1}') == "null "
    assert extractor.Extract('{"": 5}') == "5.000000 "
    assert extractor.Extract('{"": "x"}') == "x "


def test_unopenable_schema_gives_an_extractor_without_slots(tmp_path):
    extractor = dududura.LibsvmExtractor(str(tmp_path / "missing.conf"), "click", True)
    assert extractor.Extract('{"click": 1, "age": 2, "city": "x"}') == "1.000000 "


@pytest.mark.parametrize("content, raised, text", [
    ("a 101 1 1\nb 0101 1 1\n", RuntimeError, UNKNOWN),
    ("a 101 1\n", ValueError, ":1"),
    ("a x 1 1\n", ValueError, "stol"),
    ("a 3000000000 1 1\n", IndexError, ":1"),
    ("a 1000000000 2147483647 0\n", OverflowError, "a"),
], ids=["slot-id-rule", "short-line", "stol", "slot-id-range", "hash-range"])
def test_construction_fails_with_the_schema(schema, content, raised, text):
    path = schema(content)
    with pytest.raises(raised) as caught:
        dududura.LibsvmExtractor(path, "click", False)
    assert type(caught.value) is raised
    assert text in str(caught.value)


# ---- Labels -------------------------------------------------------------------


@pytest.mark.parametrize("record, line", [
    ('{"click": 0}', "0.000000 "),
    ('{"click": 1}', "1.000000 "),
    ('{"click": -1}', "-1.000000 "),
    ('{"click": 0.25}', "0.250000 "),
    ('{"click": 0.1}', "0.100000 "),
    ('{"click": 1e-7}', "0.000000 "),
    ('{"click": 16777217}', "16777216.000000 "),
    ('{"click": 18446744073709551615}', "18446744073709551616.000000 "),
    ('{"click": "pos"}', "pos "),
    ('{"click": ""}', " "),
    ('{"click": "a b"}', "a b "),
    ('{"click": "1"}', "1 "),
    ('{"click": "caf\\u00e9"}', "caf\u00e9 "),
    ('{"click": "a\\u0000b"}', "a\x00b "),
    ('{"click": "q\\"t"}', 'q"t '),
    ('{"click": null}', "error "),
    ('{"click": true}', "error "),
    ('{"click": false}', "error "),
    ('{"click": [1]}', "error "),
    ('{"click": {"a": 1}}', "error "),
    ('{}', "null "),
    ('{"Click": 1}', "null "),
    ('{"click": 1, "click": 2}', "2.000000 "),
    ('[1, 2]', "null "),
    ('3', "null "),
    ('null', "null "),
    ('"click"', "null "),
    ('true', "null "),
    (' {"click": 1} \n', "1.000000 "),
])
def test_label_text(by_hash, record, line):
    assert by_hash.Extract(record) == line


def test_label_field_that_is_also_a_feature(example):
    extractor = dududura.LibsvmExtractor(example, "age", False)
    assert extractor.Extract('{"age": 25}') == "25.000000 101000:25.000000 "


def test_record_given_as_bytes(by_hash):
    assert by_hash.Extract(b'{"click": "pos", "age": 2}') == "pos 101000:2.000000 "


# ---- Value texts --------------------------------------------------------------


VALUE_TEXTS = [
    ('"age": 2.5', "101000:2.500000"),
    ('"age": "3.5"', "101000:3.500000"),
    ('"age": " 4.5kg"', "101000:4.500000"),
    ('"age": 16777217', "101000:16777216.000000"),
    ('"age": -0.125', "101000:-0.125000"),
    ('"city": "x"', "%d:1" % city("x")),
    ('"city": 7', "%d:1" % city("7")),
    ('"city": 1.5', "%d:1" % city("1.500000")),
    ('"city": [1.5]', "%d:1" % city("1.5")),
    ('"city": 4294967297', "%d:1" % city("1")),
    ('"city": [4294967297, 2147483648]',
     " ".join("%d:1" % h for h in sorted({city("1"), city("-2147483648")}))),
    ('"city": [1, 2.7]',
     " ".join("%d:1" % h for h in sorted({city("1"), city("2")}))),
    ('"city": ["a", "a"]', "%d:1" % city("a")),
    ('"city": ["a", "b"]', " ".join("%d:1" % h for h in sorted({city("a"), city("b")}))),
    ('"emb": [1, true, 0.5]', "103000:1.000000 103001:1.000000 103002:0.500000"),
    ('"emb": [1, 2.7, -3]', "103000:1.000000 103001:2.700000 103002:-3.000000"),
    ('"emb": [0.1, 0.2, 0.3]', "103000:0.100000 103001:0.200000 103002:0.300000"),
    ('"emb": [0.5, 1, false]', "103000:0.500000 103001:1.000000 103002:0.000000"),
    ('"age": null', ""),
    ('"age": true', ""),
    ('"city": false', ""),
    ('"emb": {"a": 1}', ""),
    ('"emb": null', ""),
]


@pytest.mark.parametrize("fields, pairs", VALUE_TEXTS,
                         ids=[fields.replace('"', "") for fields, _ in VALUE_TEXTS])
def test_value_texts(by_hash, out, fields, pairs):
    line = by_hash.Extract('{"click": 0, %s}' % fields)
    assert line == "0.000000 " + (pairs + " " if pairs else "")
    assert out.logs() == []


def test_pairs_are_in_ascending_id_order(by_hash):
    line = by_hash.Extract('{"emb": [1, 2, 3], "city": "x", "age": 1}')
    ids = [int(pair.split(":")[0]) for pair in line.split(" ")[1:-1]]
    assert ids == sorted(ids)
    assert line.endswith(" ")
    assert "\n" not in line


@pytest.mark.parametrize("content, pair", [
    ("p 101 1 1\nq 101 1 1\n", "1010:2.000000"),
    ("q 101 1 1\np 101 1 1\n", "1010:1.000000"),
], ids=["q-last", "p-last"])
def test_slots_sharing_an_id_give_one_pair_of_the_later_slot(schema, content, pair):
    extractor = dududura.LibsvmExtractor(schema(content), "l", False)
    assert extractor.Extract('{"p": 1, "q": 2}') == "null " + pair + " "


@pytest.mark.parametrize("content, raised", [
    ("s 101 10 0\nc 102 1 1\n", RuntimeError),
    ("c 102 1 1\ns 101 10 0\n", ValueError),
], ids=["discrete-first", "continuous-first"])
def test_slots_are_visited_in_schema_file_order(schema, content, raised):
    extractor = dududura.LibsvmExtractor(schema(content), "l", False)
    with pytest.raises(raised) as caught:
        extractor.Extract('{"s": ["a", 1], "c": "abc", "l": 1}')
    assert type(caught.value) is raised


def test_continuous_slot_with_many_buckets_logs_once_per_record(schema, out):
    extractor = dududura.LibsvmExtractor(schema("p 101 4 1\na 102 1 1\n"), "l", False)
    out.text()
    for _ in range(3):
        assert extractor.Extract('{"a": 1}') == "null 1020:1.000000 "
        assert out.logs() == [("error", CONTINUOUS_BUCKETS)]
    with pytest.raises(RuntimeError, match=UNKNOWN):
        extractor.Extract('{"p": 1}')


# ---- Failures -------------------------------------------------------------------

PARSE_ERROR = "[json.exception.parse_error.101]"
TYPE_ERROR = "[json.exception.type_error.302] "

# Each case: record, exception, message test: "=TEXT" for the exact message,
# "^TEXT" for its beginning, otherwise a text it must contain.
FAILURES = [
    pytest.param("{", RuntimeError, "^" + PARSE_ERROR, id="unclosed-object"),
    pytest.param("", RuntimeError, "^" + PARSE_ERROR, id="empty-text"),
    pytest.param('{"a": 1} // note', RuntimeError, "^" + PARSE_ERROR, id="comment"),
    pytest.param('/* note */ {"a": 1}', RuntimeError, "^" + PARSE_ERROR,
                 id="leading-comment"),
    pytest.param('{"a": 1,}', RuntimeError, "^" + PARSE_ERROR, id="trailing-comma"),
    pytest.param('{"a": 1} x', RuntimeError, "^" + PARSE_ERROR, id="trailing-text"),
    pytest.param('{"a": 1}{}', RuntimeError, "^" + PARSE_ERROR, id="two-values"),
    pytest.param("{'a': 1}", RuntimeError, "^" + PARSE_ERROR, id="single-quotes"),
    pytest.param('{"city": []}', RuntimeError, "=" + UNKNOWN, id="empty-array-discrete"),
    pytest.param('{"age": []}', RuntimeError, "=" + UNKNOWN, id="empty-array-continuous"),
    pytest.param('{"emb": []}', RuntimeError, "=" + UNKNOWN, id="empty-array-vector"),
    pytest.param('{"city": [true]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be string, but is boolean", id="bool-led"),
    pytest.param('{"city": [null]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be string, but is null", id="null-led"),
    pytest.param('{"city": [[1]]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be string, but is array", id="array-led"),
    pytest.param('{"city": [{}]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be string, but is object", id="object-led"),
    pytest.param('{"city": ["a", 1]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be string, but is number",
                 id="number-among-strings"),
    pytest.param('{"city": [1, "a"]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be number, but is string",
                 id="string-among-integers"),
    pytest.param('{"city": [1.5, null]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be number, but is null",
                 id="null-among-floats"),
    pytest.param('{"emb": [1, [2], 3]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be number, but is array",
                 id="array-among-integers"),
    pytest.param('{"emb": [1.5, {}, 3]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be number, but is object",
                 id="object-among-floats"),
    pytest.param('{"age": [1]}', RuntimeError, "=" + UNKNOWN, id="array-in-continuous"),
    pytest.param('{"age": "abc"}', ValueError, "=stof", id="text-in-continuous"),
    pytest.param('{"age": "1e99"}', IndexError, "=stof", id="huge-text-in-continuous"),
    pytest.param('{"emb": "abc"}', RuntimeError, "=" + UNKNOWN, id="text-in-vector"),
    pytest.param('{"emb": 5}', RuntimeError, "=" + UNKNOWN, id="number-in-vector"),
    pytest.param('{"emb": [1, 2]}', RuntimeError, "=" + UNKNOWN, id="short-vector"),
    pytest.param('{"emb": [1, 2, 3, 4]}', RuntimeError, "=" + UNKNOWN, id="long-vector"),
    pytest.param('{"emb": ["a", "b", "c"]}', ValueError, "=stof",
                 id="vector-of-non-numbers"),
    pytest.param('{"emb": ["1.5", "2", "3"]}', RuntimeError,
                 "=" + TYPE_ERROR + "type must be number, but is string",
                 id="vector-of-number-texts"),
    pytest.param('{"city": [1, 1e300]}', ValueError, "'city'",
                 id="float-beyond-int32-in-integer-array"),
    pytest.param('{"emb": [1, -3e9, 2]}', ValueError, "'emb'",
                 id="float-below-int32-in-integer-vector"),
    pytest.param('{"click": 1, "age": 2, "city": "x", "emb": []}', RuntimeError,
                 "=" + UNKNOWN, id="bad-field-after-good-ones"),
]

GOOD = '{"click": "ok", "age": 3, "city": "x", "emb": [1, 2.5, -1]}'


@pytest.mark.parametrize("index", [False, True], ids=["hashes", "indices"])
@pytest.mark.parametrize("record, raised, message", FAILURES)
def test_failure_and_the_next_record(example, record, raised, message, index):
    extractor = dududura.LibsvmExtractor(example, "click", index)
    before = extractor.Extract(GOOD)
    with pytest.raises(raised) as caught:
        extractor.Extract(record)
    assert type(caught.value) is raised
    text = str(caught.value)
    if message.startswith("="):
        assert text == message[1:]
    elif message.startswith("^"):
        assert text.startswith(message[1:])
    else:
        assert message in text
    # The same extractor serves the next record as before.
    assert extractor.Extract(GOOD) == before


def test_ill_formed_utf8_fails_and_the_next_record_is_served(by_hash):
    before = by_hash.Extract(GOOD)
    # The parse error's text quotes the ill-formed byte, and a text that is
    # not UTF-8 cannot become the message: CPython before 3.11 raises the
    # RuntimeError without a message, later ones the decoding error.
    raised = RuntimeError if sys.version_info < (3, 11) else UnicodeDecodeError
    with pytest.raises(raised) as caught:
        by_hash.Extract(b'{"click": "\xff"}')
    assert type(caught.value) is raised
    if raised is RuntimeError:
        assert caught.value.args == ()
    assert by_hash.Extract(GOOD) == before


def test_parse_error_tells_line_and_column(by_hash):
    with pytest.raises(RuntimeError) as caught:
        by_hash.Extract('{\n"a": }')
    assert "parse error at line 2, column " in str(caught.value)


@pytest.mark.parametrize("field", ["city", "age", "emb"])
def test_empty_array_logs_before_failing(by_hash, out, field):
    with pytest.raises(RuntimeError, match=UNKNOWN):
        by_hash.Extract('{"%s": []}' % field)
    assert out.logs() == [("error", EMPTY_ARRAY)]


def test_hash_without_dense_index_fails_naming_the_hash(schema, out):
    # Both names share slot 101; "b", registered last, gives it 10 buckets,
    # so the buckets 10..99 of "a" have no dense index.
    path = schema("a 101 100 0\nb 101 10 0\n")
    value = next(v for v in ("a", "b", "c", "d", "e", "f", "g", "h")
                 if bucket_of(v, 100) >= 10)
    fea_hash = 101000 + bucket_of(value, 100)
    extractor = dududura.LibsvmExtractor(path, "l", True)
    out.text()
    with pytest.raises(IndexError) as caught:
        extractor.Extract('{"a": "%s"}' % value)
    assert str(fea_hash) in str(caught.value)
    assert out.logs() == [
        ("error", "In inner dict 'fea_hash2fea_index', no key %d" % fea_hash)]
    # Without the index option the same record has its hash.
    extractor = dududura.LibsvmExtractor(path, "l", False)
    assert extractor.Extract('{"a": "%s"}' % value) == "null %d:1 " % fea_hash


def test_bucket_size_zero_slot_fails_only_for_values(schema, run_python):
    path = schema("z 101 0 0\na 102 1 1\n")
    proc = run_python("""
        import dududura
        extractor = dududura.LibsvmExtractor(%r, "l", True)
        print("RESULT", extractor.Extract('{"a": 2}'))
        try:
            extractor.Extract('{"z": "x"}')
        except ValueError as e:
            print("RESULT ValueError", e)
    """ % path)
    assert proc.returncode == 0, proc.stderr
    results = [line for line in proc.stdout.splitlines() if line.startswith("RESULT")]
    assert results[0] == "RESULT null 1:2.000000 "
    assert results[1].startswith("RESULT ValueError ")
    assert "'z'" in results[1] and "bucket-size 0" in results[1]


def test_extract_takes_exactly_one_text(by_hash):
    with pytest.raises(TypeError):
        by_hash.Extract()
    with pytest.raises(TypeError):
        by_hash.Extract({"click": 1})
    with pytest.raises(TypeError):
        dududura.LibsvmExtractor("x.conf", "click")
