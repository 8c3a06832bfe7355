"""The package's enums, constants and record layout agree with qz.h."""
import re

import pytest

import quazel
from quazel import enums
from quazel.calibration import CalibrationRecord
from quazel._lib import CalibParams, c_int32, c_uint32

from conftest import SOURCE_DIR

HEADER = (SOURCE_DIR / "api" / "include" / "qz.h").read_text()
CODE = re.sub(r"/\*.*?\*/|//[^\n]*", "", HEADER, flags=re.S)


def header_enums():
    """{typedef name ('' for the anonymous one): {C name: value}}"""
    found = {}
    for body, name in re.findall(r"enum\s*\{(.*?)\}\s*(\w*)\s*;", CODE, flags=re.S):
        members, value = {}, -1
        for item in filter(None, (part.strip() for part in body.split(","))):
            key, _, number = (p.strip() for p in item.partition("="))
            value = members[number] if number in members else int(number, 0) if number else value + 1
            members[key] = value
        found[name] = members
    return found


def number(text):
    return float(text) if "." in text else int(text, 0)


def header_defines():
    """Every macro of the header whose value is a number."""
    return {name: number(value) for name, value in
            re.findall(r"#define\s+(QZ_\w+)\s+\(?(-?[0-9][\w.]*)\)?\s*$", CODE, re.M)}


@pytest.mark.parametrize("typedef", sorted(header_enums()))
def test_each_header_enum_is_mirrored(typedef):
    assert typedef in enums.C_ENUMS, f"enum {typedef or '(status codes)'} has no Python enum"
    py_enum, c_prefix, py_prefix = enums.C_ENUMS[typedef]
    from_header = {}
    for c_name, value in header_enums()[typedef].items():
        if c_name in enums.C_CONSTANTS:
            assert enums.C_CONSTANTS[c_name] == value, c_name
        else:
            assert c_name.startswith(c_prefix), c_name
            from_header[py_prefix + c_name[len(c_prefix):]] = value
    # A member may stand for a macro of the header instead (checked below).
    defines = header_defines()
    mirrored = {name: m.value for name, m in py_enum.__members__.items()
                if c_prefix + name[len(py_prefix):] not in defines}
    assert mirrored == from_header


def test_every_python_enum_has_a_header_enum():
    assert set(enums.C_ENUMS) <= set(header_enums())


def test_constants_match_the_header():
    defines = header_defines()
    assert set(defines) <= set(enums.C_CONSTANTS), "a macro of qz.h has no Python constant"
    for c_name, value in enums.C_CONSTANTS.items():
        assert defines.get(c_name, header_value(c_name)) == value, c_name


def header_value(c_name):
    for members in header_enums().values():
        if c_name in members:
            return members[c_name]
    return None


def test_calibration_record_has_the_header_struct_layout():
    body = re.search(r"typedef struct\s*\{(.*?)\}\s*qz_calib_params_t;", CODE, re.S).group(1)
    fields = re.findall(r"(u?int32_t)\s+(\w+);", body)
    types = {"uint32_t": c_uint32, "int32_t": c_int32}
    assert [(name, types[t]) for t, name in fields] == CalibParams._fields_
    assert [name for _, name in fields] == list(CalibrationRecord.__dataclass_fields__)


def test_package_version_is_the_library_version():
    # "1.0.0-<build count>-<revision> (<revision>)", or "1.0.0" built outside a checkout
    library = quazel.version()
    assert library == quazel.__version__ or library.startswith(quazel.__version__ + "-")


def test_status_texts_come_from_the_library():
    error = quazel.QzError(quazel.Status.E_BUS_WRITE, "x")
    assert error.code is quazel.Status.E_BUS_WRITE
    assert quazel._lib.error_text(22) == "Failed to write to the bus"
    assert quazel._lib.error_text(24) == "Unknown error"
