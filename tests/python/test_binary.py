"""The binary type: construction from every accepted source, private
copies, comparison, the read-only buffer export and the value attribute."""
import array
import ctypes
import io

import pytest

import mysql

pytestmark = pytest.mark.embedded_road

SOURCES = [
    ("ab", b"ab"),
    ("zäöü€", "zäöü€".encode("utf-8")),
    ("a\x00b", b"a"),                      # str: up to the first NUL
    (b"a\x00b", b"a\x00b"),                # bytes keep every byte
    (bytearray(b"\x00\xff"), b"\x00\xff"),
    (memoryview(b"xyz"), b"xyz"),
    (memoryview(b"0123456789")[2:5], b"234"),
    (array.array("B", [1, 2, 3]), b"\x01\x02\x03"),
    (array.array("i", [1]), array.array("i", [1]).tobytes()),
    (b"", b""),
    ("", b""),
]


@pytest.mark.parametrize("source,expected", SOURCES)
def test_binary_from_sources(source, expected):
    for b in (mysql.Binary(source), mysql.binary(source), mysql.binary(value=source)):
        assert type(b) is mysql.binary
        assert b.value == expected and type(b.value) is bytes
        assert bytes(memoryview(b)) == expected
        assert str(b) == str(expected)
        assert len(b) == len(expected)
        assert bool(b) is bool(expected)
    assert mysql.Binary(mysql.Binary(source)).value == expected


def test_binary_keeps_a_private_copy():
    source = bytearray(b"abc")
    b = mysql.Binary(source)
    source[0] = ord("z")
    assert b.value == b"abc"


@pytest.mark.parametrize("args,kwargs", [((), {}), ((b"a", b"b"), {}),
                                         ((b"a",), {"value": b"b"})])
def test_argument_count(args, kwargs):
    with pytest.raises(mysql.ProgrammingError, match="^incorrect number of arguments$"):
        mysql.binary(*args, **kwargs)
    if not kwargs:
        with pytest.raises(mysql.ProgrammingError, match="^incorrect number of arguments$"):
            mysql.Binary(*args)


def test_unsupported_value_is_a_type_error():
    for value in (1, 2.5, None, [1, 2]):
        with pytest.raises(TypeError):
            mysql.Binary(value)
    with pytest.raises(TypeError):
        mysql.binary(other=b"x")


AB = mysql.Binary(b"ab")
# (other operand, ==)
EQUALITY = [
    ("ab", True), (b"ab", True), (mysql.Binary("ab"), True), (AB, True),
    ("ab\x00zz", True),          # a str compares by its text up to the first NUL
    ("abc", False), (b"abc", False), (b"a", False), ("", False),
    (mysql.Binary(b"ac"), False), (b"ab\x00", False),
]


@pytest.mark.parametrize("other,equal", EQUALITY)
def test_equality_table(other, equal):
    assert (AB == other) is equal
    assert (AB != other) is (not equal)
    assert (other == AB) is equal


def test_other_operands_and_ordering():
    for other in (1, None, 2.5, [b"ab"]):
        assert (AB == other) is False
        assert (AB != other) is True
    with pytest.raises(TypeError):
        AB < b"b"
    with pytest.raises(TypeError):
        AB >= AB
    with pytest.raises(TypeError):
        hash(AB)


def test_buffer_export_is_read_only():
    b = mysql.Binary(b"xy")
    view = memoryview(b)
    assert view.readonly and view.format == "B" and view.itemsize == 1
    assert view.nbytes == 2 and view.shape == (2,) and view.tobytes() == b"xy"
    with pytest.raises(TypeError):
        view[0] = 1
    # A writable request is refused: the immutable copy cannot be written.
    with pytest.raises((TypeError, BufferError)):
        io.BytesIO(b"zz").readinto(b)
    with pytest.raises(TypeError):
        (ctypes.c_char * 2).from_buffer(b)
    assert b.value == b"xy"
    view.release()


def test_view_outlives_value_change():
    b = mysql.Binary(b"first")
    view = memoryview(b)
    b.value = b"second"
    assert view.tobytes() == b"first" and b.value == b"second"
    del b
    assert view.tobytes() == b"first"


def test_value_attribute():
    b = mysql.Binary("x")
    b.value = bytearray(b"new")
    assert b.value == b"new"
    b.value = "text"
    assert b.value == b"text"
    with pytest.raises(TypeError):
        del b.value
    assert b.value == b"text"
    # A failed assignment leaves no value; the object still works.
    with pytest.raises(TypeError):
        b.value = 5
    assert b.value is None
    assert str(b) == "b''"
    assert repr(b).endswith("; value=b''>")
    assert b == b"" and b == "" and b != b"x"
    assert bytes(memoryview(b)) == b"" and len(b) == 0


def test_repr_and_str():
    b = mysql.Binary(b"ab")
    r = repr(b)
    assert r.startswith("<mysql.binary object at 0x") and r.endswith("; value=b'ab'>")
    assert str(b) == "b'ab'"


def test_calling_the_type_without_arguments_never_crashes():
    with pytest.raises(mysql.ProgrammingError):
        type(AB)()
    fresh = mysql.binary.__new__(mysql.binary)
    assert fresh.value is None and str(fresh) == "b''" and fresh == b"" and len(fresh) == 0
    assert bytes(memoryview(fresh)) == b""


def test_subclass():
    class Mine(mysql.binary):
        pass
    m = Mine(b"q")
    assert type(m) is Mine and m == b"q" and isinstance(m, mysql.binary)


def test_blob_columns_have_a_length(cur):
    cur.execute("CREATE TEMPORARY TABLE zq_blob_len (b BLOB, m MEDIUMBLOB)")
    for value in (b"", b"a\x00b", bytes(range(256)) * 250):
        cur.execute("DELETE FROM zq_blob_len")
        cur.execute("INSERT INTO zq_blob_len VALUES (:b, :m)", (value, mysql.Binary(value)))
        cur.execute("SELECT b, m FROM zq_blob_len")
        for got in cur.fetchone():
            assert type(got) is mysql.binary
            assert len(got) == len(value) and got == value


def test_fetched_blobs_read_again_and_outlive_their_result(cur):
    # One piece of the row store (1 MiB), several pieces (3 MiB), empty and
    # NULL: as binary, and as bytes through a cast; the rows read again after
    # a scroll give the same values, and the values outlive the result.
    values = [bytes(range(256)) * 4096, b"\x01\x02" * (3 << 19), b"", None, b"tail"]
    cur.execute("CREATE TEMPORARY TABLE zq_blob_fetch (id INT PRIMARY KEY, b LONGBLOB)")
    cur.executemany("INSERT INTO zq_blob_fetch VALUES (:id, :b)",
                    [(i, None if v is None else mysql.Binary(v)) for i, v in enumerate(values)])
    for kind in (mysql.binary, bytes):
        if kind is bytes:
            cur.addtypecast("b", bytes)
        cur.execute("SELECT b FROM zq_blob_fetch ORDER BY id")
        first = [r[0] for r in cur.fetchall()]
        cur.scroll(0, mode="absolute")
        assert cur.fetchone()[0] == values[0]
        again = [r[0] for r in cur.fetchall()]
        cur.scroll(1, mode="absolute")
        assert cur.fetchmany(2)[0][0] == values[1]
        for got in (first, [first[0]] + again):
            assert [None if v is None else type(v) for v in got] == [None if v is None else kind for v in values]
            assert got == values
        view = memoryview(first[0])
        cur.execute("SELECT 1")
        cur.fetchall()
        assert bytes(view) == values[0] and first[1] == values[1] and len(first[1]) == len(values[1])
        if kind is mysql.binary:
            # The held memory turns into bytes where bytes are asked for;
            # a view made before stays valid.
            assert type(first[0].value) is bytes and first[0].value == values[0]
            assert bytes(view) == values[0]
            assert repr(first[4]).endswith("value=b'tail'>") and str(first[4]) == "b'tail'"
