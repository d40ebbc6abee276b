"""The DB API type objects (dbtype), the description type and the special
numbers."""
import pytest

import mysql
from helpers import module_type

pytestmark = pytest.mark.embedded_road

GROUPS = {
    "STRING": {220: "Char", 221: "Varchar", 228: "Enum", 229: "Set", 226: "TinyText",
               233: "MediumText", 232: "LongText", 227: "Text", 234: "JSON"},
    "BINARY": {222: "Binary", 223: "Varbinary", 224: "TinyBlob", 231: "MediumBlob",
               230: "LongBlob", 225: "Blob"},
    "NUMBER": {214: "Decimal", 201: "Bit", 202: "Tinyint", 203: "Tinyint Unsigned",
               204: "Smallint", 205: "Smallint Unsigned", 208: "Integer",
               209: "Integer Unsigned", 206: "Mediumint", 207: "Mediumint Unsigned",
               210: "Bigint", 211: "Bigint Unsigned", 212: "Float", 213: "Double",
               219: "Year"},
    "DATETIME": {218: "Timestamp", 215: "Date", 216: "Time", 217: "Datetime"},
    "ROWID": {},
    "SPECIFIC": {},
}


@pytest.mark.parametrize("name", sorted(GROUPS))
def test_dbtype_groups(name):
    obj = getattr(mysql, name)
    codes = GROUPS[name]
    assert type(obj).__name__ == "dbtype" and type(obj).__module__ == "mysql"
    assert obj.name == name
    assert obj.values == codes and list(obj.values) == list(codes)
    assert len(obj) == len(codes)
    assert list(obj) == list(codes.items())
    assert tuple(obj) == tuple(codes.items())
    assert str(obj) == str(codes)
    if codes:
        assert obj[-1] == list(codes.items())[-1]
    with pytest.raises(IndexError, match="^index out of range$"):
        obj[len(codes)]


def test_dbtype_membership():
    others = {code for group in GROUPS.values() for code in group} - set(GROUPS["STRING"])
    for code, type_name in GROUPS["STRING"].items():
        assert code in mysql.STRING
        assert type_name in mysql.STRING
    for code in others | {0, 236, -1, 10**30}:
        assert code not in mysql.STRING
    assert "Blob" not in mysql.STRING and "char" not in mysql.STRING
    for operand in (2.5, None, b"Char", (220,)):
        with pytest.raises(mysql.NotSupportedError, match="^incorrect argument type$"):
            operand in mysql.STRING


def test_dbtype_equality():
    # A type code equals the dbtype of its group (description[i][1] == STRING).
    for name, codes in GROUPS.items():
        obj = getattr(mysql, name)
        for other_name, other_codes in GROUPS.items():
            other = getattr(mysql, other_name)
            assert (obj == other) is (name == other_name)
            assert (obj != other) is (name != other_name)
            for code in other_codes:
                assert (obj == code) is (name == other_name)
                assert (code == obj) is (name == other_name)
                assert (obj != code) is (name != other_name)
    for operand in ("Char", 220.0, None, b"x"):
        assert (mysql.STRING == operand) is False
        assert mysql.STRING.__eq__(operand) is NotImplemented
    with pytest.raises(TypeError):
        mysql.STRING < 220
    # Hashable by identity.
    assert hash(mysql.STRING) == hash(mysql.STRING)
    assert {mysql.STRING: 1, mysql.BINARY: 2}[mysql.STRING] == 1


def test_dbtype_made_directly_is_empty_and_safe():
    obj = type(mysql.STRING)()
    assert len(obj) == 0 and list(obj) == [] and str(obj) == "{}"
    assert obj.name is None and obj.values is None
    assert 220 not in obj and (obj == 220) is False and obj == obj
    with pytest.raises(IndexError):
        obj[0]
    with pytest.raises(AttributeError):
        mysql.STRING.name = "x"


DESCRIPTION = module_type("description")


def test_description_made_directly():
    d = DESCRIPTION()
    assert len(d) == 7
    assert tuple(d) == (None, 0, None, None, None, None, None)
    assert d[-1] is None and d[1] == 0
    with pytest.raises(IndexError, match="^index out of range$"):
        d[7]
    with pytest.raises(IndexError):
        d[-8]
    assert (d.name, d.type_code, d.display_size, d.internal_size, d.precision, d.scale,
            d.null_ok) == (None, 0, None, None, None, None, None)
    assert repr(d).startswith("<description object at 0x")
    assert repr(d).endswith('; name="", type_code=0, display_size=None, internal_size=None, '
                            'precision=None, scale=None, null_ok=False>')
    for attr in ("name", "type_code", "null_ok"):
        with pytest.raises(AttributeError):
            setattr(d, attr, 1)
    # Arguments are ignored.
    assert tuple(DESCRIPTION(1, 2, x=3)) == tuple(d)


def test_description_without_init_never_crashes():
    d = DESCRIPTION.__new__(DESCRIPTION)
    assert tuple(d) == (None, 0, None, None, None, None, None)
    assert "null_ok=False" in repr(d)


def test_specific_type():
    specific = type(mysql.SPECIFIC)
    assert specific is type(mysql.STRING)
    spec_type = [t for t in object.__subclasses__() if repr(t) == "<class 'mysql.specific'>"][0]
    assert spec_type.__doc__ == "Description of the `specific` class is not available yet."
    # The type has no instances of its own; calling it is refused cleanly.
    with pytest.raises(TypeError, match="cannot create 'mysql.specific' instances"):
        spec_type()


def test_types_called_directly_never_crash():
    assert type(type(mysql.Infinity)()).__name__ == "Infinity"
    assert type(type(-mysql.Infinity)()).__name__ == "-Infinity"
    pool = type(mysql.connection_pool)()
    assert pool.id == 0 and repr(pool).startswith("<connection_pool object")
    assert pool.enabled is False and pool is not mysql.connection_pool


def test_nan():
    nan = mysql.NaN
    assert type(nan).__name__ == "NaN" and type(nan).__module__ == "mysql"
    assert type(nan).__doc__ == "Description of the `NaN` type is not available yet."
    assert nan == nan and not (nan != nan)
    assert nan == type(nan)()
    for other in (float("nan"), 1, None, mysql.Infinity, "NaN"):
        assert (nan == other) is False and (nan != other) is True
    assert (nan < 1) is False and (nan >= nan) is False


def test_infinity():
    inf = mysql.Infinity
    assert type(inf).__name__ == "Infinity"
    assert type(inf).__doc__ == "Description of the `Infinity` type is not available yet."
    neg = -inf
    assert type(neg).__name__ == "-Infinity" and neg is -inf
    assert type(neg).__doc__ == "Description of the `NegInfinity` type is not available yet."
    with pytest.raises(TypeError):
        -neg
    assert inf == inf and inf != neg
