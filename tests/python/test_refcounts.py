"""Reference counts and memory stay flat over 10^4 create/free loops of
every type and function of the module, including their error paths.
Memory is measured both by tracemalloc (Python's allocators) and by
glibc's mallinfo2 (the native allocations of the module)."""
import array
import ctypes
import datetime
import gc
import sys
import tracemalloc

import pytest

import mysql
from helpers import module_type

pytestmark = pytest.mark.embedded_road

LOOPS = 10_000

try:
    _libc = ctypes.CDLL(None)

    class _MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    _libc.mallinfo2.restype = _MallInfo2

    def native_in_use():
        info = _libc.mallinfo2()
        return info.uordblks + info.hblkhd
except (AttributeError, OSError):  # not glibc
    def native_in_use():
        return 0


def assert_flat(step, *watched):
    for _ in range(200):
        step()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        python_before = tracemalloc.get_traced_memory()[0]
        native_before = native_in_use()
        for _ in range(LOOPS):
            step()
        gc.collect()
        python_growth = tracemalloc.get_traced_memory()[0] - python_before
        native_growth = native_in_use() - native_before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert python_growth < 64 * 1024, python_growth
    # tracemalloc's own bookkeeping is native memory too; a leak of one small
    # record per loop would exceed this many times over.
    assert native_growth < 512 * 1024, native_growth


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError("no %s" % exc.__name__)


SOURCE = b"some bytes"
TEXT = "some text ä"
BUFFER = bytearray(b"buffer")
ARR = array.array("i", [1, 2, 3])
TZ = datetime.timezone(datetime.timedelta(hours=3))


def binary_step():
    for source in (SOURCE, TEXT, BUFFER, ARR, memoryview(SOURCE)):
        b = mysql.Binary(source)
        b.value
        b.value = SOURCE
        with memoryview(b) as view:
            view.tobytes()
        b == SOURCE
        b == TEXT
        b != b
        repr(b)
        str(b)
    expect(mysql.ProgrammingError, mysql.Binary)
    expect(TypeError, mysql.Binary, 1)
    b = mysql.Binary(SOURCE)
    expect(TypeError, setattr, b, "value", 1)
    expect(TypeError, (ctypes.c_char * 2).from_buffer, mysql.Binary(SOURCE))


def datetime_step():
    mysql.Date(2024, 2, 29)
    mysql.Time(1, 2, 3.5)
    mysql.Time(1, 2, 3.5, TZ)
    mysql.Timestamp(2024, 2, 29, 1, 2, 3.25, TZ)
    mysql.DateFromTicks(1e9)
    mysql.TimeFromTicks(1e9 + 0.5)
    mysql.TimestampFromTicks(1e9 + 0.25)
    expect(ValueError, mysql.Date, 2024, 2, 30)
    expect(TypeError, mysql.Time, 1, 2, 3, "tz")
    expect(mysql.ProgrammingError, mysql.TimestampFromTicks, float("nan"))


DESCRIPTION = module_type("description")


def description_step():
    d = DESCRIPTION()
    tuple(d)
    repr(d)
    d.name
    d.null_ok
    expect(IndexError, d.__getitem__, 7)
    DESCRIPTION.__new__(DESCRIPTION)


def dbtype_step():
    for obj in (mysql.STRING, mysql.NUMBER, mysql.ROWID):
        list(obj)
        str(obj)
        220 in obj
        "Char" in obj
        obj == 220
        obj == mysql.BINARY
        obj.values
        obj.name
        hash(obj)
    expect(mysql.NotSupportedError, mysql.STRING.__contains__, 1.5)
    expect(IndexError, mysql.STRING.__getitem__, 100)
    empty = type(mysql.STRING)()
    list(empty)


def special_step():
    -mysql.Infinity
    mysql.NaN == mysql.NaN
    mysql.NaN != 1
    type(mysql.NaN)()
    expect(TypeError, lambda: -(-mysql.Infinity))


def refused_step():
    expect(mysql.OperationalError, mysql.connect, "Bogus=x", Port=1)
    mysql.connection_pool.enabled
    mysql.connection_pool[3].max_size
    repr(mysql.connection_pool[3])
    expect(mysql.ProgrammingError, setattr, mysql.connection_pool, "enabled", 1)
    expect(mysql.OperationalError, setattr, mysql.connection_pool[3], "min_size", -1)
    repr(mysql.connection_pool)


@pytest.mark.parametrize("step,watched", [
    (binary_step, (SOURCE, TEXT, BUFFER, ARR, mysql.ProgrammingError)),
    (datetime_step, (TZ, mysql.ProgrammingError)),
    (description_step, (DESCRIPTION,)),
    (dbtype_step, (mysql.STRING, mysql.STRING.values, mysql.NotSupportedError)),
    (special_step, (mysql.NaN, mysql.Infinity, -mysql.Infinity)),
    (refused_step, (mysql.ProgrammingError, mysql.OperationalError, mysql.connection_pool)),
], ids=lambda v: getattr(v, "__name__", ""))
def test_flat_over_many_loops(step, watched):
    assert_flat(step, *watched)
