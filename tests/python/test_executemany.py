"""executemany against a server whose max_allowed_packet is small: the
rows are sent in as many statements as the limit needs, for the prepared
multi-row INSERT and for the text batches of UPDATE; a batch that fails
part way reports the rows the statements before the failure wrote."""
import pytest

import mysql
from helpers import connect, unique

LIMIT = 4 << 20
BIG = 3 << 20  # two rows of this do not fit one packet


@pytest.fixture
def small_packets(server):
    """A connection made while the server's max_allowed_packet is 4 MiB
    (the global value is restored afterwards; sessions keep theirs)."""
    # The test account holds every privilege, SET GLOBAL's included.
    admin = connect(server)
    cur = admin.cursor()
    cur.execute("SELECT @@global.max_allowed_packet")
    saved = cur.fetchone()[0]
    cur.execute("SET GLOBAL max_allowed_packet = %d" % LIMIT)
    try:
        conn = connect(server)
    finally:
        cur.execute("SET GLOBAL max_allowed_packet = %d" % saved)
        admin.close()
    c = conn.cursor()
    c.execute("SELECT @@max_allowed_packet")
    assert c.fetchone()[0] == LIMIT
    name = unique("zq_many_")
    c.execute("CREATE TABLE %s (id INT PRIMARY KEY, b LONGBLOB, t LONGTEXT)" % name)
    yield conn, name
    c.execute("DROP TABLE %s" % name)
    conn.close()


def content(conn, table):
    cur = conn.cursor()
    cur.execute("SELECT id, LENGTH(b), LENGTH(t), MD5(b) = MD5(REPEAT('x', LENGTH(b))) FROM %s ORDER BY id" % table)
    return cur.fetchall()


def test_batches_are_cut_at_the_servers_packet_limit(small_packets):
    conn, t = small_packets
    cur = conn.cursor()
    rows = [{"id": i, "b": b"x" * BIG, "t": "y" * (i * 1000)} for i in range(1, 5)]
    cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    assert cur.rowcount == 4
    assert content(conn, t) == [(i, BIG, i * 1000, 1) for i in range(1, 5)]
    # Many small rows next to one big one.
    small = [{"id": 100 + i, "b": b"x" * 10, "t": "s"} for i in range(2000)]
    cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, small + [{"id": 99, "b": b"x" * BIG, "t": ""}])
    assert cur.rowcount == 2001
    # The text batch of an UPDATE, its literals escaped.
    cur.executemany("UPDATE %s SET t = :t WHERE id = :id" % t,
                    [{"id": i, "t": "'\\" * (BIG // 4)} for i in range(1, 5)])
    assert cur.rowcount == 4
    cur.execute("SELECT COUNT(*) FROM %s WHERE t = REPEAT('''\\\\', %d)" % (t, BIG // 4))
    assert cur.fetchone() == (4,)
    cur.execute("SELECT COUNT(*) FROM %s" % t)
    assert cur.fetchone() == (2005,)


def test_a_failing_batch_reports_what_it_wrote(small_packets):
    conn, t = small_packets
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (3, '', '')" % t)
    rows = [{"id": i, "b": b"x" * BIG, "t": ""} for i in range(1, 5)]
    with pytest.raises(mysql.IntegrityError):
        cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    # Rows 1 and 2 went in their own statements before the duplicate.
    assert cur.rowcount == 2
    assert [r[0] for r in content(conn, t)] == [1, 2, 3]
    # With autocommit off the batch's transaction is rolled back: nothing
    # stays.
    conn.autocommit = False
    cur.execute("DELETE FROM %s WHERE id <> 3" % t)
    conn.commit()
    with pytest.raises(mysql.IntegrityError):
        cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    assert cur.rowcount == 0
    assert [r[0] for r in content(conn, t)] == [3]
