"""The connection object against the test server: connect and close, the
connection string built from keywords (quoted so a value stays one value),
passwords kept out of repr and connectstring, wrong passwords, transactions
seen from a second connection, the PEP 249 connection interface and errors
on closed connections."""
import gc
import re
import time
import uuid

import pytest

import mysql
from helpers import connect, module_type, scalar, unique


@pytest.fixture
def admin(server):
    # The test account may create users (it holds the grant option).
    c = connect(server)
    yield c
    c.close()


def test_connect_reaches_the_server_and_close_ends_it(conn):
    assert re.fullmatch(r'<connection object at 0x[0-9a-f]+; connectstring="[^"]*", '
                        r'connected=True>', repr(conn))
    assert scalar(conn, "SELECT 1 + 1") == 2
    assert isinstance(conn.id, int) and conn.pooled is False and conn.pool_id == 0
    assert conn.autocommit is True
    conn.close()
    assert repr(conn).endswith("connected=False>")
    for attr in ("id", "pooled", "pool_id", "autocommit"):
        assert getattr(conn, attr) is None, attr
    for call in (conn.close, conn.commit, conn.rollback, conn.cursor, conn.cleartypecast,
                 lambda: conn.addtypecast(mysql.STRING, str)):
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            call()
    with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
        conn.autocommit = False


def test_connection_string_and_keywords_build_one_string(server):
    c = mysql.connect("host=%s;port=%d" % (server.host, server.port), user=server.user,
                      password=server.password, database=server.database)
    try:
        assert c.connectstring == "host=%s;port=%d;user=%s;database=%s" % (
            server.host, server.port, server.user, server.database)
        assert scalar(c, "SELECT DATABASE()") == server.database
    finally:
        c.close()


@pytest.mark.parametrize("how", ["string", "keyword"])
def test_an_empty_protocol_is_the_default_one(server, how):
    if how == "string":
        c = mysql.connect("Protocol=;host=%s;port=%d" % (server.host, server.port), user=server.user,
                          password=server.password, database=server.database)
    else:
        c = connect(server, protocol="")
    try:
        assert scalar(c, "SELECT 1") == 1
    finally:
        c.close()
    # A misspelt one is still refused.
    with pytest.raises(mysql.OperationalError, match="Invalid value for Protocol: tcp"):
        connect(server, protocol="tcp")


SESSION_CHARSET = ("SELECT @@character_set_client, @@character_set_connection, @@character_set_results, "
                   "@@collation_connection")


@pytest.mark.parametrize("charset,set_names", [(None, False), ("utf8mb4", False), ("utf8", False),
                                               ("latin1", True)])
def test_the_handshake_sets_the_session_charset_when_set_names_would_change_nothing(server, charset, set_names):
    """A UTF-8 set whose default collation went in the handshake needs no
    SET NAMES round trip: the session is as SET NAMES would leave it."""
    extra = {"charset": charset} if charset else {}
    c = connect(server, **extra)
    try:
        cur = c.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Com_set_option'")
        # The connection's request for reports of sql_mode waits for a
        # statement that needs the mode: SET NAMES is the only SET so far.
        assert int(cur.fetchone()[1]) == int(set_names)
        cur.execute(SESSION_CHARSET)
        state = cur.fetchone()
        cur.execute("SET NAMES '%s'" % state[0])
        cur.execute(SESSION_CHARSET)
        assert cur.fetchone() == state
    finally:
        c.close()


def test_wrong_password_is_refused_with_the_server_error(server):
    with pytest.raises(mysql.MyOperationalError) as info:
        connect(server, password=server.password + "x")
    assert info.value.error_code == "1045"
    assert isinstance(info.value, mysql.OperationalError)
    assert "Access denied" in str(info.value)


@pytest.mark.parametrize("password", ['pa;ss', 'a"b', '"quoted"', 'x;database=mysql', '=;";""'])
def test_keyword_values_stay_one_value_and_never_show(server, admin, password):
    user = "zq_" + uuid.uuid4().hex[:10]
    escaped = password.replace("\\", "\\\\").replace("'", "\\'")
    cur = admin.cursor()
    cur.execute("CREATE USER '%s'@'%%' IDENTIFIED BY '%s'" % (user, escaped))
    cur.execute("GRANT SELECT ON `%s`.* TO '%s'@'%%'" % (server.database, user))
    try:
        c = mysql.connect(host=server.host, port=server.port, user=user, password=password,
                          database=server.database)
        try:
            assert scalar(c, "SELECT CURRENT_USER()").startswith(user + "@")
            assert scalar(c, "SELECT DATABASE()") == server.database
            for text in (repr(c), c.connectstring):
                assert "password" not in text.lower()
                for piece in (password, password.strip('"'), "pa", "ss"):
                    if len(piece) > 1:
                        assert piece not in text
        finally:
            c.close()
    finally:
        cur.execute("DROP USER '%s'@'%%'" % user)
        cur.close()


def test_password_pairs_are_masked_by_every_synonym(server):
    for key in ("Password", "PWD", "pwd", "SSL Key Password", "SSHPassword"):
        text = "host=%s;port=%d;user=%s;database=%s;%s=%s" % (
            server.host, server.port, server.user, server.database, key, "secret;value")
        text = text.replace("secret;value", '"secret;value"')
        try:
            c = mysql.connect(text)
        except mysql.Error:
            continue
        try:
            assert "secret" not in repr(c) and "secret" not in (c.connectstring or "")
        finally:
            c.close()


def test_unknown_key_and_bad_autocommit_are_refused(server):
    with pytest.raises(mysql.MyOperationalError, match="Connection parameter name is unknown"):
        connect(server, nosuchkey=1)
    with pytest.raises(mysql.MyOperationalError):
        connect(server, autocommit="maybe")


def test_autocommit_setter_checks_its_value(conn):
    with pytest.raises(mysql.ProgrammingError, match="^invalid param type$"):
        conn.autocommit = 1
    conn.autocommit = False
    assert conn.autocommit is False
    conn.autocommit = True
    assert conn.autocommit is True


@pytest.fixture
def table(server):
    name = "zq_tx_" + uuid.uuid4().hex[:8]
    c = connect(server)
    cur = c.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB" % name)
    yield name
    cur.execute("DROP TABLE %s" % name)
    c.close()


def count(conn, table):
    return scalar(conn, "SELECT COUNT(*) FROM %s" % table)


def test_transactions_seen_from_a_second_connection(server, table):
    writer = connect(server, autocommit=False)
    reader = connect(server)
    try:
        assert writer.autocommit is False
        cur = writer.cursor()
        insert = "INSERT INTO %s VALUES (:id, :v)" % table
        cur.execute(insert, {"id": 1, "v": "a"})
        assert count(reader, table) == 0
        writer.rollback()
        assert count(reader, table) == 0 and count(writer, table) == 0
        cur.execute(insert, {"id": 2, "v": "b"})
        writer.commit()
        assert count(reader, table) == 1
        # The same text after a commit runs in a new transaction too.
        cur.execute(insert, {"id": 3, "v": "c"})
        writer.rollback()
        assert count(reader, table) == 1
        # A query first: the transaction starts before it.
        cur.execute("SELECT * FROM %s WHERE id = 2 FOR UPDATE" % table)
        cur.execute(insert, {"id": 4, "v": "d"})
        writer.rollback()
        assert count(reader, table) == 1
        # Switching autocommit on commits the open transaction.
        cur.execute(insert, {"id": 5, "v": "e"})
        writer.autocommit = True
        assert count(reader, table) == 2
    finally:
        writer.close()
        reader.close()


# With autocommit off every statement is inside a transaction that
# commit() or rollback() ends, whatever ran before it: (statements, with
# {t} for the table and "commit()" for the method, rows left after a final
# rollback()).
AUTOCOMMIT_OFF_CASES = [
    (["CREATE TABLE {t}_x (n INT)", "INSERT INTO {t} VALUES (1, 'a')"], 0),
    (["INSERT INTO {t} VALUES (1, 'a')", "COMMIT", "INSERT INTO {t} VALUES (2, 'b')"], 1),
    (["INSERT INTO {t} VALUES (1, 'a')", "commit()", "ALTER TABLE {t} COMMENT 'c'",
      "INSERT INTO {t} VALUES (2, 'b')"], 1),
    (["INSERT INTO {t} VALUES (1, 'a')", "commit()", "DROP TABLE {t}_x",
      "UPDATE {t} SET v = 'z'", "INSERT INTO {t} VALUES (2, 'b')"], 1),
]


def test_autocommit_off_holds_every_statement_in_a_transaction(server, table):
    writer = connect(server, autocommit=False)
    reader = connect(server)
    try:
        assert scalar(writer, "SELECT @@autocommit") == 0
        cur = writer.cursor()
        for statements, left in AUTOCOMMIT_OFF_CASES:
            for text in statements:
                if text == "commit()":
                    writer.commit()
                else:
                    cur.execute(text.format(t=table))
            writer.rollback()
            assert count(reader, table) == left, statements
            assert scalar(reader, "SELECT COUNT(*) FROM %s WHERE v = 'z'" % table) == 0, statements
            cur.execute("DELETE FROM %s" % table)
            writer.commit()
        writer.autocommit = True
        assert scalar(writer, "SELECT @@autocommit") == 1
        cur.execute("INSERT INTO %s VALUES (3, 'c')" % table)
        assert count(reader, table) == 1
        writer.autocommit = False
        assert scalar(writer, "SELECT @@autocommit") == 0
    finally:
        writer.close()
        reader.close()


def test_close_rolls_back_and_closes_the_cursors(server, table):
    writer = connect(server, Autocommit=False)
    cur = writer.cursor()
    cur.execute("INSERT INTO %s VALUES (1, 'x')" % table)
    writer.close()
    with pytest.raises(mysql.InterfaceError, match="^the cursor already closed$"):
        cur.execute("SELECT 1")
    reader = connect(server)
    try:
        assert count(reader, table) == 0
    finally:
        reader.close()


def test_failed_statement_rolls_back_the_transaction_it_started(server, table):
    writer = connect(server, autocommit=False)
    reader = connect(server)
    try:
        cur = writer.cursor()
        cur.execute("INSERT INTO %s VALUES (1, 'x')" % table)
        writer.commit()
        with pytest.raises(mysql.MyOperationalError) as info:
            cur.execute("INSERT INTO %s VALUES (1, 'dup')" % table)
        assert str(info.value.error_code) == "1062"
        assert count(reader, table) == 1
    finally:
        writer.close()
        reader.close()


# Ways the server session ends under a live connection object; each runs on
# a second connection with the session's id.
LOSSES = ["KILL %d", "KILL CONNECTION %d"]


@pytest.mark.parametrize("kill", LOSSES)
@pytest.mark.parametrize("autocommit", [True, False])
def test_lost_connection_reads_as_not_connected(server, admin, kill, autocommit):
    c = connect(server, autocommit=autocommit)
    cur = c.cursor()
    cur.execute("SELECT CONNECTION_ID()")
    session = cur.fetchone()[0]
    admin.cursor().execute(kill % session)
    with pytest.raises(mysql.OperationalError):
        cur.execute("SELECT 1")
    assert repr(c).endswith("connected=False>")
    with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
        c.cursor()
    with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
        c.commit()
    # Inside a transaction or not, a later statement says the server has
    # gone, with its code.
    with pytest.raises(mysql.OperationalError) as again:
        cur.execute("SELECT 1")
    assert again.value.error_code == "2006", str(again.value)
    assert str(again.value) == "MySQL server has gone away"
    c.close()
    assert repr(c).endswith("connected=False>")


CONNECTION_METHODS = ["close", "commit", "rollback", "cursor", "addtypecast", "cleartypecast"]
CONNECTION_ATTRIBUTES = ["autocommit", "connectstring", "id", "pooled", "pool_id"]
EXCEPTIONS = ["Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
              "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
              "NotSupportedError"]


def test_pep249_connection_interface(conn):
    for name in CONNECTION_METHODS:
        assert callable(getattr(conn, name)), name
    for name in CONNECTION_ATTRIBUTES:
        assert hasattr(conn, name), name
    # Optional extension: the exception classes as connection attributes.
    for name in EXCEPTIONS:
        assert getattr(conn, name) is getattr(mysql, name), name
    assert not hasattr(conn, "MyOperationalError")


def test_subclasses_get_their_own_instances(server):
    conn_type = module_type("connection")

    class MyConnection(conn_type):
        pass

    c = MyConnection(host=server.host, port=server.port, user=server.user,
                     password=server.password, database=server.database)
    try:
        assert type(c) is MyConnection
        assert scalar(c, "SELECT 3") == 3
        cursor_type = type(c.cursor())

        class MyCursor(cursor_type):
            pass

        cur = MyCursor(c)
        assert type(cur) is MyCursor and cur.connection is c
        cur.execute("SELECT 4")
        assert cur.fetchall() == [(4,)]
    finally:
        c.close()


def test_cursor_holds_its_connection_weakly(server):
    cur = connect(server).cursor()
    gc.collect()
    assert cur.connection is None
    with pytest.raises(mysql.InterfaceError, match="^the cursor already closed$"):
        cur.execute("SELECT 1")
    c = connect(server)
    cur = c.cursor()
    assert cur.connection is c
    del c
    gc.collect()
    assert cur.connection is None


@pytest.fixture
def pooling():
    pool = mysql.connection_pool
    pool.enabled = True
    yield pool
    pool.enabled = False


def connection_id(conn):
    return scalar(conn, "SELECT CONNECTION_ID()")


def test_pooled_connections_are_reused(server, pooling):
    pooling[11].max_size = 5
    first = connect(server, pool_id=11)
    assert first.pooled is False and first.pool_id == 11
    session, native = connection_id(first), first.id
    first.close()
    again = connect(server, pool_id=11)
    try:
        assert again.pooled is True
        assert connection_id(again) == session and again.id == native
        # Another pool id, or pooling switched off for one connection:
        # a session of its own.
        other = connect(server, pool_id=12)
        alone = connect(server, pool_id=11, disable_pooling=True)
        try:
            assert connection_id(other) != session and connection_id(alone) != session
            assert alone.pooled is False
        finally:
            other.close()
            alone.close()
    finally:
        again.close()


def test_pooled_connection_starts_clean(server, pooling, table):
    first = connect(server, pool_id=13, autocommit=False)
    first.cursor().execute("INSERT INTO %s VALUES (1, 'x')" % table)
    first.addtypecast(mysql.NUMBER, str)
    first.close()
    again = connect(server, pool_id=13, autocommit=False)
    reader = connect(server)
    try:
        assert again.pooled is True
        # The transaction was rolled back before the pool took the session,
        # and the casts of the first user are gone.
        assert scalar(again, "SELECT 5") == 5
        again.commit()
        assert count(reader, table) == 0
    finally:
        again.close()
        reader.close()


def test_pooled_connection_takes_its_users_autocommit(server, pooling, table):
    # A session left with autocommit off serves the next user with its own
    # setting, whatever the pool keeps.
    for pool_id in (31, 32):
        first = connect(server, pool_id=pool_id, autocommit=False)
        assert scalar(first, "SELECT @@autocommit") == 0
        first.close()
        again = connect(server, pool_id=pool_id)
        reader = connect(server)
        try:
            assert scalar(again, "SELECT @@autocommit") == 1
            again.cursor().execute("INSERT INTO %s VALUES (%d, 'p')" % (table, pool_id))
            assert scalar(reader, "SELECT COUNT(*) FROM %s WHERE id = %d" % (table, pool_id)) == 1
        finally:
            again.close()
            reader.close()


def test_killed_pooled_connection_is_not_handed_out_dead(server, pooling):
    first = connect(server, pool_id=14)
    session = connection_id(first)
    first.close()
    killer = connect(server)
    try:
        cur = killer.cursor()
        cur.execute("KILL %d" % session)
    finally:
        killer.close()
    again = None
    try:
        again = connect(server, pool_id=14)
        assert scalar(again, "SELECT 6") == 6
    except mysql.OperationalError:
        # The dead session surfaces once; the pool does not keep it.
        again = connect(server, pool_id=14)
        assert scalar(again, "SELECT 6") == 6
    finally:
        if again is not None and again.id is not None:
            again.close()


# A relay to the server (in its own process) that, after SIGUSR1, changes
# the sequence number of the next packet the server sends.
CORRUPTING_RELAY = r'''
import signal, socket, sys, threading
corrupt = threading.Event()
signal.signal(signal.SIGUSR1, lambda *a: corrupt.set())
lst = socket.socket(); lst.bind(("127.0.0.1", 0)); lst.listen(8)
print(lst.getsockname()[1], flush=True)
def pump(a, b, down):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            if down and corrupt.is_set() and len(data) >= 4:
                corrupt.clear()
                data = data[:3] + bytes([data[3] ^ 0x40]) + data[4:]
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    c, _ = lst.accept()
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
    threading.Thread(target=pump, args=(c, s, False), daemon=True).start()
    threading.Thread(target=pump, args=(s, c, True), daemon=True).start()
'''


def test_connection_broken_by_a_protocol_error_is_not_pooled(server, pooling):
    import signal
    import subprocess
    import sys
    relay = subprocess.Popen([sys.executable, "-c", CORRUPTING_RELAY, server.host, str(server.port)],
                             stdout=subprocess.PIPE, text=True)
    try:
        port = int(relay.stdout.readline())
        first = connect(server, port=port, pool_id=33)
        session = connection_id(first)
        relay.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        with pytest.raises(mysql.OperationalError) as info:
            scalar(first, "SELECT 1")
        assert info.value.error_code == "1156", str(info.value)
        # The connection says it is broken, and says so at once.
        assert "connected=False" in repr(first)
        with pytest.raises(mysql.InterfaceError):
            first.cursor()
        first.close()
        again = connect(server, port=port, pool_id=33)
        try:
            assert connection_id(again) != session
            assert scalar(again, "SELECT 2") == 2
        finally:
            again.close()
    finally:
        relay.kill()
        relay.wait()


def test_pool_lifetime_drops_old_sessions(server, pooling):
    pooling[15].lifetime = 1  # milliseconds
    first = connect(server, pool_id=15)
    session = connection_id(first)
    time.sleep(0.05)  # older than the lifetime when it goes back
    first.close()
    again = connect(server, pool_id=15)
    try:
        assert again.pooled is False and connection_id(again) != session
    finally:
        again.close()


def test_a_pooled_session_comes_back_as_its_last_user_left_it(server, pooling):
    # Beyond the rolled-back transaction a pooled session keeps what its
    # last user set, as USAGE says, the named lock held while it idles (the
    # server itself names the holder to another session). disable_pooling
    # gives a session of its own; a user that gives back what it changed
    # before close leaves the pooled session clean.
    lock, temporary = unique("zq_lock_"), unique("zq_carried_")
    state = ("SELECT @carried, @@session.sql_mode, @@session.tx_isolation, @@session.time_zone, "
             "@@session.character_set_client, DATABASE(), IS_USED_LOCK(?)")

    def state_of(conn):
        cur = conn.cursor()
        cur.execute(state, (lock,))
        return cur.fetchone()

    def has_temporary_table(conn):
        try:
            scalar(conn, "SELECT COUNT(*) FROM %s.%s" % (server.database, temporary))
            return True
        except mysql.OperationalError as e:
            assert e.error_code == "1146", str(e)
            return False

    watcher = connect(server)
    fresh = state_of(watcher)
    assert fresh[0] is None and fresh[5] == server.database and fresh[6] is None
    try:
        first = connect(server, pool_id=41)
        session = connection_id(first)
        cur = first.cursor()
        for sql in ("SET @carried = 42", "SET SESSION sql_mode = 'ANSI_QUOTES'",
                    "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE", "SET SESSION time_zone = '+03:00'",
                    "SET NAMES latin1", "CREATE TEMPORARY TABLE %s (n INT)" % temporary, "USE information_schema"):
            cur.execute(sql)
        cur.execute("SELECT GET_LOCK(?, 0)", (lock,))
        assert cur.fetchone() == (1,)
        first.close()
        assert scalar(watcher, "SELECT IS_USED_LOCK(?)", (lock,)) == session  # held while idle
        again = connect(server, pool_id=41)
        try:
            assert again.pooled and connection_id(again) == session
            assert state_of(again) == (42, "ANSI_QUOTES", "SERIALIZABLE", "+03:00", "latin1", "information_schema",
                                       session)
            assert has_temporary_table(again)
            clean = connect(server, pool_id=41, disable_pooling=True)
            try:
                assert not clean.pooled and connection_id(clean) != session
                assert state_of(clean) == fresh[:6] + (session,)
                assert not has_temporary_table(clean)
                alone = connection_id(clean)
            finally:
                clean.close()
            # It ended its session: nothing of it waits in the pool.
            assert scalar(watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                          (alone,)) == 0
            cur = again.cursor()
            for sql in ("SELECT RELEASE_ALL_LOCKS()", "SET SESSION sql_mode = DEFAULT",
                        "SET SESSION tx_isolation = DEFAULT", "SET SESSION time_zone = DEFAULT",
                        "SET NAMES %s" % fresh[4], "SET @carried = NULL", "DROP TEMPORARY TABLE %s.%s"
                        % (server.database, temporary), "USE %s" % server.database):
                cur.execute(sql)
        finally:
            again.close()
        assert scalar(watcher, "SELECT IS_USED_LOCK(?)", (lock,)) is None
        third = connect(server, pool_id=41)
        try:
            assert third.pooled and connection_id(third) == session
            assert state_of(third) == fresh
            assert not has_temporary_table(third)
        finally:
            third.close()
    finally:
        watcher.close()
