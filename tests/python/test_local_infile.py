"""LOAD DATA LOCAL INFILE through execute: the file the statement names is
sent (names written with quotes and escapes as the server reads them), a
missing file fails with a clear error, and the connection is usable after
every case."""
import os
import uuid

import pytest

import mysql
from helpers import HIDE_REPORTS, MYSQLCLIENT, hide_reports

pytestmark = pytest.mark.embedded_road


@pytest.fixture
def target(cur):
    name = "zq_infile_" + uuid.uuid4().hex[:8]
    cur.execute("CREATE TABLE %s (a INT, b VARCHAR(20))" % name)
    yield name
    cur.execute("DROP TABLE %s" % name)


def sql_literal(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


# (file name within the test's folder, file content, rows loaded)
FILES = [
    ("plain.csv", "1,a\n2,b\n", [(1, "a"), (2, "b")]),
    ("it's here.csv", "3,quote\n", [(3, "quote")]),
    ("back\\slash.csv", "4,\xe9t\xe9\n", [(4, "\xe9t\xe9")]),
    ("big.csv", "".join("%d,r%d\n" % (i, i) for i in range(5000)), None),
]


def test_the_named_file_is_sent(cur, target, tmp_path):
    for name, content, rows in FILES:
        path = os.path.join(str(tmp_path), name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        cur.execute("DELETE FROM %s" % target)
        cur.execute("LOAD DATA LOCAL INFILE %s INTO TABLE %s CHARACTER SET utf8mb4 FIELDS TERMINATED BY ','"
                    % (sql_literal(path), target))
        expected = rows if rows is not None else [(i, "r%d" % i) for i in range(5000)]
        assert cur.rowcount == len(expected), name
        cur.execute("SELECT a, b FROM %s ORDER BY a" % target)
        assert cur.fetchall() == expected, name


@pytest.mark.server_road(MYSQLCLIENT)
def test_a_missing_file_fails_and_the_connection_stays(server, cur, target, tmp_path):
    # The system's error number is the error's code, as mysqlclient gives it.
    path = os.path.join(str(tmp_path), "missing.csv")
    statement = "LOAD DATA LOCAL INFILE %s INTO TABLE %s" % (sql_literal(path), target)
    with pytest.raises(mysql.Error) as caught:
        cur.execute(statement)
    cur.execute("SELECT COUNT(*) FROM %s" % target)
    assert cur.fetchall() == [(0,)]
    MySQLdb = pytest.importorskip("MySQLdb")
    reference = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                                db=server.database, local_infile=1)
    try:
        with pytest.raises(MySQLdb.Error) as expected:
            reference.cursor().execute(statement)
    finally:
        reference.close()
    code, text = expected.value.args
    assert caught.value.error_code == str(code) == "2", (str(caught.value), text)
    # "File '...' not found (Errcode: 2", then the system's text.
    assert str(caught.value).startswith(text[:-1]), (str(caught.value), text)


@pytest.mark.server_road("the embedded server reads a LOCAL file itself, by the statement's bytes, and its "
                         "message cuts the name at a byte that is not UTF-8")
def test_an_error_naming_bytes_that_are_not_utf8_still_reads(server, target):
    # On a latin1 connection the name below goes out as the byte 0xFF; the
    # error about the missing file names it and is still a readable error.
    from helpers import connect
    conn = connect(server, charset="latin1")
    try:
        cur = conn.cursor()
        with pytest.raises(mysql.OperationalError, match="File .*-missing.csv' not found"):
            cur.execute("LOAD DATA LOCAL INFILE '/tmp/\u00ff-missing.csv' INTO TABLE %s" % target)
        cur.execute("SELECT COUNT(*) FROM %s" % target)
        assert cur.fetchall() == [(0,)]
    finally:
        conn.close()


@pytest.mark.parametrize("hide", [HIDE_REPORTS, "SELECT 1 AS session_tracker"])
def test_the_name_is_read_in_the_session_mode_not_a_stale_flag(cur, routines, target, tmp_path, hide):
    # A procedure that set NO_BACKSLASH_ESCAPES leaves that flag in the
    # status word while the session reads a backslash as an escape again:
    # the name is read as the session reads it, so the file it names (with
    # a backslash in it) is the one the server asks for and is sent.
    nbe = routines("PROCEDURE", target + "_nbe", "CREATE PROCEDURE {0}() SET sql_mode = 'NO_BACKSLASH_ESCAPES'")
    path = os.path.join(str(tmp_path), "back\\slash.csv")
    with open(path, "w", encoding="utf-8") as f:
        f.write("5,five\n")
    cur.execute("SET sql_mode = ''")
    if hide == HIDE_REPORTS:
        hide_reports(cur)
    else:
        cur.execute(hide)
        cur.fetchall()
    cur.execute("CALL %s()" % nbe)
    cur.execute("LOAD DATA LOCAL INFILE %s INTO TABLE %s FIELDS TERMINATED BY ','" % (sql_literal(path), target))
    cur.execute("SELECT a, b FROM %s" % target)
    assert cur.fetchall() == [(5, "five")]
