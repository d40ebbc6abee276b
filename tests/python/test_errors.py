"""Server errors raised as the DB API classes of PEP 249: a duplicate key is
an IntegrityError, a syntax error a ProgrammingError, a value out of range a
DataError, an unsupported construct a NotSupportedError. Each stays a
MyOperationalError (callers catch that) and keeps its error_code, whichever
path sent the statement: a prepared execute, an inlined executemany batch or
a procedure call."""
import uuid

import pytest

import mysql
from helpers import OVER_TCP, USERS, connect

pytestmark = pytest.mark.embedded_road


@pytest.fixture
def tables(cur):
    suffix = uuid.uuid4().hex[:8]
    parent, child = "zq_err_p_" + suffix, "zq_err_c_" + suffix
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(4) NOT NULL, "
                "n TINYINT, d DATE) ENGINE=InnoDB" % parent)
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) "
                "REFERENCES %s (id)) ENGINE=InnoDB" % (child, parent))
    cur.execute("INSERT INTO %s VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)" % parent)
    cur.execute("INSERT INTO %s VALUES (1, 1)" % child)
    cur.execute("SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO'")
    yield parent, child
    cur.execute("DROP TABLE %s" % child)
    cur.execute("DROP TABLE %s" % parent)


# (statement, parameters, PEP 249 class, server error number); {p} and {c}
# are the parent and child tables.
CASES = [
    ("INSERT INTO {p} VALUES (:id, 'x', 0, NULL)", {"id": 1}, "IntegrityError", "1062"),
    ("UPDATE {p} SET name = :v WHERE id = 1", {"v": None}, "IntegrityError", "1048"),
    ("INSERT INTO {c} VALUES (2, :pid)", {"pid": 99}, "IntegrityError", "1452"),
    ("DELETE FROM {p} WHERE id = :id", {"id": 1}, "IntegrityError", "1451"),
    ("SELEC :x", {"x": 1}, "ProgrammingError", "1064"),
    ("SELECT * FROM {p}_none WHERE id = :id", {"id": 1}, "ProgrammingError", "1146"),
    ("SELECT nope FROM {p} WHERE id = :id", {"id": 1}, "ProgrammingError", "1054"),
    ("UPDATE {p} SET n = :n WHERE id = 1", {"n": 1000}, "DataError", "1264"),
    ("UPDATE {p} SET name = :v WHERE id = 1", {"v": "toolong"}, "DataError", "1406"),
    ("UPDATE {p} SET n = :v WHERE id = 1", {"v": "abc"}, "DataError", "1366"),
    ("UPDATE {p} SET d = :v WHERE id = 1", {"v": "2024-13-45"}, "DataError", "1292"),
    ("UPDATE {p} SET n = 1 / :z WHERE id = 1", {"z": 0}, "DataError", "1365"),
    ("SELECT * FROM {p} WHERE id IN (SELECT id FROM {p} WHERE id = :id LIMIT 1)", {"id": 1},
     "NotSupportedError", "1235"),
]


@pytest.mark.parametrize("how", ["execute", "executemany"])
def test_server_errors_raise_their_pep249_class(cur, tables, how):
    parent, child = tables
    for sql, params, name, code in CASES:
        text = sql.format(p=parent, c=child)
        if how == "executemany" and not text.startswith(("UPDATE", "DELETE")):
            continue  # only UPDATE and DELETE batches are sent as text
        with pytest.raises(getattr(mysql, name)) as info:
            if how == "execute":
                cur.execute(text, params)
            else:
                cur.executemany(text, [params, params])
        err = info.value
        assert isinstance(err, mysql.MyOperationalError), (text, type(err))
        assert isinstance(err, mysql.OperationalError), text
        assert type(err).__name__ == "My" + name, text
        assert err.error_code == code, (text, err.error_code, str(err))


def test_procedure_errors_are_classified_too(cur, tables):
    parent, _ = tables
    proc = "zq_err_proc_" + uuid.uuid4().hex[:8]
    cur.execute("CREATE PROCEDURE %s (IN i INT) INSERT INTO %s VALUES (i, 'p', 0, NULL)"
                % (proc, parent))
    try:
        with pytest.raises(mysql.IntegrityError) as info:
            cur.callproc(proc, [1])
        assert isinstance(info.value, mysql.MyOperationalError)
        assert info.value.error_code == "1062"
    finally:
        cur.execute("DROP PROCEDURE %s" % proc)


@pytest.mark.server_road(USERS)
def test_unclassified_errors_stay_operational(server, cur):
    # Unknown procedure, access denied, a client error: plain MyOperationalError.
    with pytest.raises(mysql.MyOperationalError) as info:
        cur.callproc("zq_err_no_such_proc_" + uuid.uuid4().hex[:8])
    assert type(info.value) is mysql.MyOperationalError
    with pytest.raises(mysql.MyOperationalError) as info:
        mysql.connect(host=server.host, port=server.port, user=server.user,
                      password=server.password + "x", database=server.database)
    assert type(info.value) is mysql.MyOperationalError
    assert info.value.error_code == "1045"


def test_named_errors_keep_their_own_class(cur):
    # Errors raised by name are not caught by the classification.
    with pytest.raises(mysql.ProgrammingError) as info:
        cur.execute("   ")
    assert type(info.value) is mysql.ProgrammingError
    with pytest.raises(mysql.ProgrammingError) as info:
        mysql.connect()
    assert type(info.value) is mysql.ProgrammingError


CLASSES = {
    "MyIntegrityError": "IntegrityError",
    "MyProgrammingError": "ProgrammingError",
    "MyDataError": "DataError",
    "MyNotSupportedError": "NotSupportedError",
}


def test_classified_classes_derive_from_both():
    for name, base in CLASSES.items():
        cls = getattr(mysql, name)
        assert cls.__module__ == "mysql" and cls.__name__ == name
        assert issubclass(cls, getattr(mysql, base))
        assert issubclass(cls, mysql.MyOperationalError)
        assert issubclass(cls, mysql.DatabaseError)
        assert cls.__doc__ == getattr(mysql, base).__doc__


# Where an error number comes with the error, as the README says: the
# server's and the client protocol's errors carry one; a transport that
# could not be set up on the TLS or SSH road carries none, and
# getattr(e, "error_code", None) reads both kinds alike.
@pytest.mark.parametrize("keys, code", [
    ({"database": "zq_no_such_database"}, "1049"),
    pytest.param({"port": 1}, "2003", marks=pytest.mark.server_road(OVER_TCP)),
    pytest.param({"SSL CA Cert": "/nonexistent/ca.pem"}, None, marks=pytest.mark.server_road(OVER_TCP)),
    pytest.param({"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": 1, "SSH User Name": "zq"}, None,
                 marks=pytest.mark.server_road(OVER_TCP)),
])
def test_error_codes_where_the_readme_says(server, keys, code):
    with pytest.raises(mysql.MyOperationalError) as caught:
        connect(server, **keys).close()
    assert getattr(caught.value, "error_code", None) == code, str(caught.value)
