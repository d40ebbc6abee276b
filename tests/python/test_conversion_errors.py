"""Python's own errors met while a value is converted: an error that is not
an Exception (KeyboardInterrupt, SystemExit) and MemoryError reach the
caller as they were raised; an ordinary failure of the conversion
(ValueError, TypeError) is the statement's DataError, with Python's error as
its __cause__. Both roads a value takes through Python's conversions are
tried: a parameter converted to the type setinputsizes names (by the
value's own __str__, __int__ or __float__), and a fetched column converted
to the type of a type cast."""
import builtins
import json
import textwrap

import pytest

import mysql
from helpers import run_python

KINDS = ["KeyboardInterrupt", "SystemExit", "MemoryError", "ValueError", "TypeError"]
PASSES_THROUGH = {"KeyboardInterrupt", "SystemExit", "MemoryError"}

# (the type setinputsizes names, a value of that type, a value whose
# conversion to it runs Python code of the value's own class)
RAISED = []


def raising(kind):
    def method(self):
        RAISED.append(getattr(builtins, kind)("converting"))
        raise RAISED[-1]
    return method


def values(kind):
    return [
        (str, "first", type("Text", (int,), {"__str__": raising(kind)})(7)),
        (int, 1, type("Whole", (float,), {"__int__": raising(kind)})(7.0)),
        (float, 1.5, type("Real", (int,), {"__float__": raising(kind)})(7)),
    ]


def check(error, kind, raised):
    """The error the caller got for a conversion that raised `raised`."""
    if kind in PASSES_THROUGH:
        assert error is raised
    else:
        assert isinstance(error, mysql.DataError), repr(error)
        assert error.__cause__ is raised


@pytest.mark.parametrize("kind", KINDS)
def test_a_parameter_converted_the_way_python_does(cur, kind):
    cur.execute("CREATE TEMPORARY TABLE zq_conv (v VARCHAR(20), n BIGINT, r DOUBLE)")
    for size, good, bad in values(kind):
        RAISED.clear()
        cur.setinputsizes([size])
        with pytest.raises(BaseException) as info:
            cur.executemany("INSERT INTO zq_conv (v) VALUES (:v)", [{"v": good}, {"v": bad}])
        assert len(RAISED) == 1, (size, repr(info.value))
        check(info.value, kind, RAISED[0])
        cur.setinputsizes()
    # The cursor goes on.
    cur.execute("SELECT COUNT(*) FROM zq_conv")
    assert cur.fetchone() == (0,)


# A fresh interpreter whose decimal.Decimal is Python code (the C
# implementation blocked before anything imports it), so that reading a
# text into a Decimal runs code that raises.
FETCH = textwrap.dedent("""
    import builtins, json, os, sys
    sys.modules["_decimal"] = None
    import decimal, mysql
    real_new = decimal.Decimal.__new__
    raised = []
    kind = builtins.__dict__[sys.argv[1]] if len(sys.argv) > 1 else None

    def new(cls, value="0", context=None):
        if value == "boom":
            raised.append(KIND("reading"))
            raise raised[-1]
        return real_new(cls, value, context)

    decimal.Decimal.__new__ = new
    conn = mysql.connect(host=os.environ["MYSQL_TEST_HOST"], port=int(os.environ["MYSQL_TEST_PORT"]),
                         user=os.environ["MYSQL_TEST_USER"], password=os.environ["MYSQL_TEST_PASSWORD"],
                         database=os.environ["MYSQL_TEST_DATABASE"])
    out = {}
    for KIND in [getattr(builtins, k) for k in KINDS]:
        cur = conn.cursor()
        cur.addtypecast("c", decimal.Decimal)
        raised.clear()
        try:
            cur.execute("SELECT 'boom' AS c")
            cur.fetchall()
            out[KIND.__name__] = "no error"
        except BaseException as e:
            out[KIND.__name__] = {"error": type(e).__name__, "mysql": isinstance(e, mysql.DataError),
                                  "same": len(raised) == 1 and e is raised[0],
                                  "cause": len(raised) == 1 and e.__cause__ is raised[0]}
        # The cursor goes on.
        cur.execute("SELECT '2.5' AS c")
        assert cur.fetchall() == [(decimal.Decimal("2.5"),)]
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def fetched(server):
    return json.loads(run_python("KINDS = %r\n" % KINDS + FETCH))


@pytest.mark.parametrize("kind", KINDS)
def test_a_column_cast_the_way_python_does(fetched, kind):
    got = fetched[kind]
    if kind in PASSES_THROUGH:
        assert got == {"error": kind, "mysql": False, "same": True, "cause": False}
    else:
        assert got == {"error": "MyDataError", "mysql": True, "same": False, "cause": True}
