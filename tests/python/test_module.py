"""The module as Python sees it: its contents, the version check at import,
the exported symbols, and the conventions by which arguments, results and
failures cross into Python."""
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import dududura
from conftest import INT32_MIN, INT64_MIN, flush_c_stdout, string_hash

CLASSES = ["FeaSlot", "FeaHash", "LibsvmExtractor"]
INCOMPATIBLE = "incompatible (function|constructor) arguments"
# Interpreters up to 3.10 build with pybind11 2.9.2, the reference release;
# later ones with 2.13.6.
REFERENCE_PYBIND11 = sys.version_info < (3, 11)


@pytest.fixture
def schema_path(schema):
    return schema("city 101 1000 0\nprice 102 1 1\nemb 103 3 2\n")


@pytest.fixture
def instances(schema_path):
    return {
        "FeaSlot": dududura.FeaSlot("f", 1, 10, 0),
        "FeaHash": dududura.FeaHash(schema_path),
        "LibsvmExtractor": dududura.LibsvmExtractor(schema_path, "click", False),
    }


# ---- Contents -------------------------------------------------------------


def test_module_holds_the_three_classes_in_registration_order():
    own = [name for name in vars(dududura) if not name.startswith("__")]
    assert own == CLASSES
    plain_module_attributes = set(vars(type(sys)("probe"))) | {"__file__"}
    assert set(vars(dududura)) - plain_module_attributes == set(CLASSES)


def test_module_has_no_docstring():
    assert dududura.__doc__ is None
    assert dududura.__name__ == "dududura"


@pytest.mark.parametrize("name", CLASSES)
def test_class_belongs_to_the_module_and_has_no_docstring(name):
    cls = getattr(dududura, name)
    assert isinstance(cls, type)
    assert cls.__name__ == name
    assert cls.__module__ == "dududura"
    assert cls.__doc__ is None


@pytest.mark.parametrize("name", CLASSES)
def test_instances_have_no_instance_dict(instances, name):
    obj = instances[name]
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.not_a_member = 1


@pytest.mark.parametrize("name, members", [
    ("FeaSlot", {"Info", "ValRegister", "GetBucketID"}),
    ("FeaHash", {"SlotRegister", "FeaHash2FeaName", "FeaRegister"}),
    ("LibsvmExtractor", {"Extract"}),
])
def test_classes_offer_only_their_methods(name, members):
    cls = getattr(dududura, name)
    own = {m for m in vars(cls) if not (m.startswith("__") and m.endswith("__"))}
    # pybind11 2.13 (CPython 3.11 and later) adds one attribute of its own to
    # every class; the reference build adds none.
    extra = set() if REFERENCE_PYBIND11 else {"_pybind11_conduit_v1_"}
    assert own == members | extra


@pytest.mark.parametrize("method, doc", [
    (dududura.FeaSlot.__init__,
     "__init__(self: dududura.FeaSlot, arg0: str, arg1: int, arg2: int, arg3: int)"
     " -> None\n"),
    (dududura.FeaSlot.Info, "Info(self: dududura.FeaSlot) -> None\n"),
    (dududura.FeaSlot.ValRegister,
     "ValRegister(self: dududura.FeaSlot, arg0: str, arg1: int) -> int\n"),
    (dududura.FeaHash.SlotRegister,
     "SlotRegister(self: dududura.FeaHash, arg0: str, arg1: int, arg2: int,"
     " arg3: int) -> int\n"),
    (dududura.FeaHash.__init__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: dududura.FeaHash) -> None\n\n"
     "2. __init__(self: dududura.FeaHash, arg0: str) -> None\n"),
    (dududura.LibsvmExtractor.__init__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: dududura.LibsvmExtractor) -> None\n\n"
     "2. __init__(self: dududura.LibsvmExtractor, arg0: str, arg1: str, arg2: bool)"
     " -> None\n"),
    (dududura.LibsvmExtractor.Extract,
     "Extract(self: dududura.LibsvmExtractor, arg0: str) -> str\n"),
    (dududura.FeaHash.FeaHash2FeaName,
     "FeaHash2FeaName(self: dududura.FeaHash, arg0: int) -> str\n"),
], ids=["FeaSlot.__init__", "Info", "ValRegister", "SlotRegister", "FeaHash.__init__",
        "LibsvmExtractor.__init__", "Extract", "FeaHash2FeaName"])
def test_method_docstrings_are_the_generated_signatures(method, doc):
    assert method.__doc__ == doc


def test_feaRegister_docstring_lists_the_six_overloads_in_order():
    doc = dududura.FeaHash.FeaRegister.__doc__
    lines = [line for line in doc.splitlines() if line]
    assert lines[:2] == ["FeaRegister(*args, **kwargs)", "Overloaded function."]
    # The reference build spells list types List[...]; pybind11 2.13 (CPython
    # 3.11 and later) spells them list[...].
    list_of = "List[%s]" if REFERENCE_PYBIND11 else "list[%s]"
    kinds = ["str", "int", "float", list_of % "float", list_of % "str",
             list_of % "int"]
    assert lines[2:] == [
        "%d. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: %s) -> %s"
        % (number, kind, list_of % "int")
        for number, kind in enumerate(kinds, 1)]
    # The argument error lists the same signatures.
    with pytest.raises(TypeError) as raised:
        dududura.FeaHash().FeaRegister("a", None)
    for number, kind in enumerate(kinds, 1):
        assert "    %d. (self: dududura.FeaHash, arg0: str, arg1: %s) -> %s\n" % (
            number, kind, list_of % "int") in str(raised.value)


@pytest.mark.parametrize("call", [
    lambda ba: dududura.FeaSlot(ba, 1, 10, 0),
    lambda ba: dududura.FeaSlot("f", 1, 10, 0).GetBucketID(ba),
    lambda ba: dududura.FeaHash(ba),
    lambda ba: dududura.LibsvmExtractor().Extract(ba),
], ids=["FeaSlot.__init__", "GetBucketID", "FeaHash.__init__", "Extract"])
def test_bytearray_for_a_str_parameter(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # FeaHash reads its argument as a path
    if REFERENCE_PYBIND11:
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            call(bytearray(b"{}"))
    else:
        call(bytearray(b"{}"))  # pybind11 2.13 accepts it like bytes


# ---- Version check at import ---------------------------------------------


def _other_interpreter():
    minor = "3.7" if sys.version_info[:2] == (3, 8) else "3.8"
    root = os.path.expanduser("~/.pyenv/versions")
    found = sorted(glob.glob(os.path.join(root, minor + ".*", "bin", "python3")))
    return found[-1] if found else None


def test_import_under_another_minor_version_fails_with_the_mismatch_message(tmp_path):
    other = _other_interpreter()
    if other is None:
        pytest.skip("no CPython of another minor version under ~/.pyenv")
    # The module file under a plain name, so that the other interpreter's
    # import system accepts it whatever its own extension suffix is.
    shutil.copy(dududura.__file__, str(tmp_path / "dududura.so"))
    # A module built for a newer CPython may use C API functions that the
    # other interpreter lacks; lazy binding lets the loader reach the module
    # entry, whose version check must refuse the interpreter before any of
    # them is called.
    probe = (
        "import json, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "try:\n"
        "    import dududura\n"
        "except ImportError as e:\n"
        "    print(json.dumps(['ImportError', str(e), sys.version]))\n"
        "else:\n"
        "    print(json.dumps(['imported', '', sys.version]))\n"
    )
    proc = subprocess.run(
        [other, "-I", "-c", probe, str(tmp_path)], cwd=str(tmp_path),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        timeout=120)
    assert proc.returncode == 0, proc.stderr
    kind, message, other_version = json.loads(proc.stdout.splitlines()[-1])
    assert kind == "ImportError"
    assert message == (
        "Python version mismatch: module was compiled for Python %d.%d, but the "
        "interpreter version is incompatible: %s." % (
            sys.version_info[0], sys.version_info[1], other_version))


# ---- Exported symbols -----------------------------------------------------


def test_only_the_module_entry_is_exported_of_our_own():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    proc = subprocess.run(
        ["nm", "-D", "--defined-only", "-C", dududura.__file__],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    names = [line.split(None, 2)[-1] for line in proc.stdout.splitlines() if line]
    assert "PyInit_dududura" in names
    assert [n for n in names if "tamsel" in n] == []


# ---- Argument conversion ---------------------------------------------------


def _keyword_calls(schema_path):
    slot = dududura.FeaSlot("f", 1, 10, 0)
    fea_hash = dududura.FeaHash(schema_path)
    extractor = dududura.LibsvmExtractor(schema_path, "click", False)
    return {
        "FeaSlot": lambda: dududura.FeaSlot("f", 1, 10, slot_type=0),
        "FeaSlot-arg3": lambda: dududura.FeaSlot("f", 1, 10, arg3=0),
        "ValRegister": lambda: slot.ValRegister("a", val_hash=25),
        "GetBucketID": lambda: slot.GetBucketID(val="a"),
        "FeaHash": lambda: dududura.FeaHash(conf_path=schema_path),
        "SlotRegister": lambda: fea_hash.SlotRegister("a", 5, 10, slot_type=0),
        "FeaRegister": lambda: fea_hash.FeaRegister("city", fea_value="x"),
        "FeaHash2FeaName": lambda: fea_hash.FeaHash2FeaName(fea_hash=1010000),
        "LibsvmExtractor": lambda: dududura.LibsvmExtractor(
            schema_path, "click", index=False),
        "Extract": lambda: extractor.Extract(flat_json="{}"),
    }


@pytest.mark.parametrize("call", [
    "FeaSlot", "FeaSlot-arg3", "ValRegister", "GetBucketID", "FeaHash",
    "SlotRegister", "FeaRegister", "FeaHash2FeaName", "LibsvmExtractor", "Extract",
])
def test_keyword_arguments_are_refused_even_when_valid(schema_path, call):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        _keyword_calls(schema_path)[call]()


def test_incompatible_arguments_message_names_the_method_and_its_overloads():
    with pytest.raises(TypeError) as caught:
        dududura.FeaSlot()
    message = str(caught.value)
    assert message.startswith("__init__(): incompatible constructor arguments.")
    assert "1. dududura.FeaSlot(arg0: str, arg1: int, arg2: int, arg3: int)" in message


@pytest.mark.parametrize("call", [
    lambda: dududura.FeaSlot("f", 1.0, 10, 0),
    lambda: dududura.FeaSlot("f", 1, 10.0, 0),
    lambda: dududura.FeaSlot("f", 1, 10, 0.0),
    lambda: dududura.FeaSlot("f", 1, 10, 0).ValRegister("a", 25.0),
    lambda: dududura.FeaHash().SlotRegister("a", 5.0, 10, 0),
    lambda: dududura.FeaHash().SlotRegister("a", 5, 10, 0.0),
    lambda: dududura.FeaHash().FeaHash2FeaName(1010000.0),
    lambda: dududura.FeaSlot("f", 1, 10, "0"),
    lambda: dududura.FeaSlot(1, 1, 10, 0),
], ids=["slot_id", "bucket_size", "slot_type", "val_hash", "SlotRegister-slot_id",
        "SlotRegister-slot_type", "FeaHash2FeaName", "str-for-int", "int-for-str"])
def test_a_float_or_other_kind_for_an_int_or_str_parameter_is_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: dududura.FeaSlot("f", 1, 10, 128),
    lambda: dududura.FeaSlot("f", 1, 10, -129),
    lambda: dududura.FeaSlot("f", 1, 2 ** 31, 0),
    lambda: dududura.FeaSlot("f", 1, INT32_MIN - 1, 0),
    lambda: dududura.FeaSlot("f", 2 ** 31, 10, 0),
    lambda: dududura.FeaSlot("f", 1, 10, 0).ValRegister("a", 2 ** 63),
    lambda: dududura.FeaSlot("f", 1, 10, 0).ValRegister("a", INT64_MIN - 1),
    lambda: dududura.FeaHash().SlotRegister("a", 5, 10, 2 ** 15),
    lambda: dududura.FeaHash().SlotRegister("a", 5, 2 ** 31, 0),
    lambda: dududura.FeaHash().FeaHash2FeaName(2 ** 63),
], ids=["int8-128", "int8--129", "bucket-2**31", "bucket--2**31-1", "slot_id-2**31",
        "int64-2**63", "int64--2**63-1", "int16-2**15", "SlotRegister-bucket-2**31",
        "FeaHash2FeaName-2**63"])
def test_an_int_outside_the_parameter_range_is_refused(call):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call()


def test_bool_arrives_as_int(out):
    slot = dududura.FeaSlot("f", True, 10, False)
    assert slot.ValRegister("a", True) == 1
    slot.Info()
    assert out.text() == (
        "SlotFea:\n\tname: f\n\tslot_id: 1\n\tbucket_size: 10\n\tslot_type: 0\n")
    fea_hash = dududura.FeaHash()
    # Bucket size True is 1 and slot type True is 1: a continuous slot.
    assert fea_hash.SlotRegister("c", 7, True, True) == 0
    assert fea_hash.FeaRegister("c", 3.0) == [70]


def test_bool_parameter_takes_numbers_in_the_converting_pass(schema_path, out):
    # index=1 converts to True: the extractor writes dense indices.
    extractor = dududura.LibsvmExtractor(schema_path, "click", 1)
    assert extractor.Extract('{"price": 2}') == "null 1001:2.000000 "
    extractor = dududura.LibsvmExtractor(schema_path, "click", None)
    assert extractor.Extract('{"price": 2}') == "null 1020000:2.000000 "
    with pytest.raises(TypeError):
        dududura.LibsvmExtractor(schema_path, "click", "yes")


def test_index_objects_are_accepted_for_int_parameters():
    class Seven(object):
        def __index__(self):
            return 7

    slot = dududura.FeaSlot("f", Seven(), 10, 0)
    assert slot.ValRegister("a", Seven()) == 7


def test_bytes_for_a_str_parameter_arrive_as_raw_bytes(capfdbinary):
    slot = dududura.FeaSlot(b"caf\xe9", 1, 10, 0)
    assert slot.ValRegister(b"\xff", 25) == 5
    assert slot.GetBucketID(b"\xff") == [5]
    # The str "\xff" is sent as its UTF-8 encoding, a different key.
    assert slot.GetBucketID("\xff") == [0]
    flush_c_stdout()
    capfdbinary.readouterr()
    slot.Info()
    flush_c_stdout()
    assert b"\tname: caf\xe9\n" in capfdbinary.readouterr().out

    fea_hash = dududura.FeaHash()
    fea_hash.SlotRegister("d", 1, 1000, 0)
    raw = b"\xfe\xff\x00z"
    assert fea_hash.FeaRegister("d", raw) == [10000 + abs(string_hash(raw)) % 1000]
    assert fea_hash.FeaRegister(b"d", "abc") == fea_hash.FeaRegister("d", b"abc")


@pytest.mark.parametrize("call", [
    lambda: dududura.FeaSlot("\ud800", 1, 10, 0),
    lambda: dududura.FeaSlot("f", 1, 10, 0).ValRegister("a\udcff", 1),
    lambda: dududura.FeaSlot("f", 1, 10, 0).GetBucketID("\udfff"),
    lambda: dududura.FeaHash("\ud800.conf"),
    lambda: dududura.LibsvmExtractor().Extract('{"a": "\ud800"}'),
], ids=["FeaSlot", "ValRegister", "GetBucketID", "FeaHash", "Extract"])
def test_a_str_with_a_lone_surrogate_is_refused(call):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call()


def test_a_result_that_is_not_utf8_raises_unicode_decode_error(schema):
    fea_hash = dududura.FeaHash(schema(b"\xff\xfe 101 10 0\n"))
    with pytest.raises(UnicodeDecodeError):
        fea_hash.FeaHash2FeaName(10105)


def test_results_are_new_objects():
    fea_hash = dududura.FeaHash()
    fea_hash.SlotRegister("v", 3, 2, 2)
    first = fea_hash.FeaRegister("v", [1.0, 2.0])
    first.append(0)
    assert fea_hash.FeaRegister("v", [1.0, 2.0]) == [30, 31]


# ---- Failures crossing into Python ----------------------------------------


@pytest.mark.parametrize("content, raised, message", [
    # A bare string literal ("Slot ID illegal.").
    ("a 101 10 0\nb 0101 10 0\n", RuntimeError, "Caught an unknown exception!"),
    ("a abc 10 0\n", ValueError, "stol"),
    ("a 99999999999999999999 10 0\n", IndexError, "stol"),
    ("a 101 ten 0\n", ValueError, "stoi"),
    ("a 101 99999999999 0\n", IndexError, "stoi"),
    ("a 101 10 x\n", ValueError, "stoi"),
], ids=["c-string", "stol-invalid", "stol-range", "stoi-invalid", "stoi-range",
        "stoi-type"])
def test_native_failures_translate_by_kind(schema, content, raised, message):
    with pytest.raises(raised) as caught:
        dududura.FeaHash(schema(content))
    assert type(caught.value) is raised
    assert str(caught.value) == message


def test_a_thrown_string_object_arrives_as_unknown_exception():
    with pytest.raises(RuntimeError) as caught:
        dududura.FeaHash().FeaRegister("missing", "x")
    assert str(caught.value) == "Caught an unknown exception!"


def test_json_errors_arrive_as_runtime_error_with_their_text():
    with pytest.raises(RuntimeError) as caught:
        dududura.LibsvmExtractor().Extract("{")
    assert str(caught.value).startswith("[json.exception.parse_error.101]")
