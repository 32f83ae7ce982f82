"""FeaSlot from Python: registering discrete values under the bucket a hash
selects, bucket queries, non-discrete slots, the printout and the log lines."""
import pytest

import dududura
from conftest import INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, crash_report

CONTINUOUS_BUCKETS = ("The bucket-size of type 1 slot (continuous feature slot) "
                      "must be 1.")


def info_text(name, slot_id, bucket_size, slot_type):
    return "SlotFea:\n\tname: %s\n\tslot_id: %i\n\tbucket_size: %i\n\tslot_type: %i\n" % (
        name, slot_id, bucket_size, slot_type)


@pytest.fixture
def slot():
    return dududura.FeaSlot("f", 101, 10, 0)


@pytest.mark.parametrize("val_hash, bucket", [
    (25, 5),
    (-7, 7),
    (0, 0),
    (10, 0),
    (INT64_MIN, 8),
    (INT64_MAX, 7),
], ids=["25", "-7", "0", "10", "-2**63", "2**63-1"])
def test_register_returns_the_bucket_of_the_hash(slot, val_hash, bucket):
    assert slot.ValRegister("a", val_hash) == bucket
    assert slot.GetBucketID("a") == [bucket]


def test_registering_again_replaces_the_bucket(slot):
    assert slot.ValRegister("a", 25) == 5
    assert slot.ValRegister("a", 31) == 1
    assert slot.GetBucketID("a") == [1]


def test_query_of_an_unregistered_value_enters_bucket_zero(slot):
    assert slot.GetBucketID("new") == [0]
    assert slot.ValRegister("new", 13) == 3
    assert slot.GetBucketID("new") == [3]


def test_values_are_keys_byte_for_byte(slot):
    slot.ValRegister("a", 25)
    slot.ValRegister("A", 26)
    slot.ValRegister(" a", 27)
    slot.ValRegister("", 29)
    assert [slot.GetBucketID(v) for v in ["a", "A", " a", "", "a "]] == [
        [5], [6], [7], [9], [0]]


def test_slots_do_not_share_their_tables():
    first = dududura.FeaSlot("f", 101, 10, 0)
    second = dududura.FeaSlot("f", 101, 10, 0)
    first.ValRegister("a", 25)
    assert second.GetBucketID("a") == [0]
    assert first.GetBucketID("a") == [5]


@pytest.mark.parametrize("slot_type", [1, 2, 5, -1, 127, -128])
def test_non_discrete_slots_have_no_buckets(out, slot_type):
    slot = dududura.FeaSlot("vec", 7, 1, slot_type)
    out.text()
    assert slot.ValRegister("a", 25) == -1
    # The registration is logged at debug level, below the default level.
    assert out.logs() == []
    assert slot.GetBucketID("a") == [-1]
    assert out.logs() == [
        ("warning", "Continuous or Array feature 'vec' doesn't have bucket-id.")]


def test_continuous_slot_with_other_bucket_size_logs_and_is_built(out):
    slot = dududura.FeaSlot("price", 102, 4, 1)
    assert out.logs() == [("error", CONTINUOUS_BUCKETS)]
    slot.Info()
    assert out.text() == info_text("price", 102, 4, 1)


@pytest.mark.parametrize("bucket_size, slot_type", [(1, 1), (4, 0), (4, 2), (0, 5)])
def test_other_slots_log_nothing_when_built(out, bucket_size, slot_type):
    dududura.FeaSlot("g", 1, bucket_size, slot_type)
    assert out.logs() == []


@pytest.mark.parametrize("args", [
    ("f", 101, 10, 0),
    ("", -1, -1, 0),
    ("neg", -5, 3, -1),
    ("big", INT32_MAX, INT32_MIN, 127),
    ("low", INT32_MIN, INT32_MAX, -128),
    ("t\tab", 0, 0, 2),
    ("caf\u00e9", 1, 1, 1),
], ids=["plain", "default-like", "negative", "int32-max", "int32-min", "tab", "utf8"])
def test_info_prints_the_definition_through_c_stdout(out, args):
    slot = dududura.FeaSlot(*args)
    out.text()
    assert slot.Info() is None
    assert out.text() == info_text(*args)


def test_info_does_not_go_through_python_stdout(capsys):
    slot = dududura.FeaSlot("f", 101, 10, 0)
    slot.Info()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("bucket_size", [0, -1, INT32_MAX, INT32_MIN])
def test_construction_accepts_every_bucket_size(bucket_size):
    dududura.FeaSlot("f", 1, bucket_size, 0)


# Registrations that divide by the bucket size at its edges run in a fresh
# interpreter: a crash there fails the case instead of the run.
@pytest.mark.parametrize("bucket_size, val_hash, bucket", [
    (-1, INT64_MIN, 0),
    (-1, 25, 0),
    (-10, 25, 5),
    (-10, -7, 7),
    (-10, INT64_MIN, 8),
    (1, INT64_MIN, 0),
    (INT32_MAX, INT64_MIN, 2),
    (INT32_MIN, INT64_MIN, 0),
    (INT32_MIN, INT64_MAX, INT32_MAX),
    (INT32_MAX, INT32_MAX, 0),
], ids=["-1|-2**63", "-1|25", "-10|25", "-10|-7", "-10|-2**63", "1|-2**63",
        "int32max|-2**63", "int32min|-2**63", "int32min|int64max", "int32max|int32max"])
def test_register_at_edge_bucket_sizes(run_python, bucket_size, val_hash, bucket):
    proc = run_python("""
        import dududura
        slot = dududura.FeaSlot("edge", 1, %d, 0)
        print(slot.ValRegister("a", %d), slot.GetBucketID("a"))
    """ % (bucket_size, val_hash))
    assert proc.returncode == 0, crash_report(proc)
    assert proc.stdout.splitlines()[-1] == "%d [%d]" % (bucket, bucket)


def test_register_with_bucket_size_zero_is_refused(run_python):
    proc = run_python("""
        import dududura
        slot = dududura.FeaSlot("zero", 101, 0, 0)
        try:
            slot.ValRegister("a", 25)
        except ValueError as e:
            print("ValueError", e)
        print(slot.GetBucketID("a"))
        print(dududura.FeaSlot("zero", 101, 0, 2).ValRegister("a", 25))
    """)
    assert proc.returncode == 0, crash_report(proc)
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, crash_report(proc)
    assert lines[0].startswith("ValueError ")
    assert "'zero'" in lines[0]
    assert "bucket-size 0" in lines[0]
    # Nothing was recorded by the failed registration.
    assert lines[1] == "[0]"
    # A non-discrete slot answers -1 before any bucket is computed.
    assert lines[2] == "-1"


def test_bucket_size_zero_error_of_a_name_that_is_not_utf8(run_python):
    proc = run_python("""
        import dududura
        slot = dududura.FeaSlot(b"caf\\xe9", 101, 0, 0)
        try:
            slot.ValRegister("a", 25)
        except Exception as e:
            print("RESULT", type(e).__name__, e)
    """)
    assert proc.returncode == 0, crash_report(proc)
    results = [line for line in proc.stdout.splitlines() if line.startswith("RESULT")]
    assert len(results) == 1, crash_report(proc)
    assert results[0].startswith("RESULT ValueError ")
    assert "bucket-size 0" in results[0]


def test_python_class_offers_no_other_constructor():
    with pytest.raises(TypeError):
        dududura.FeaSlot()
    with pytest.raises(TypeError):
        dududura.FeaSlot(dududura.FeaSlot("f", 1, 10, 0))
