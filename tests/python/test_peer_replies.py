"""Answers a server may give that no command asked for, or that do not add
up, from scripted servers (scripted_server.py), with mysqlclient's verdict
beside where it speaks the same exchange: each is refused at once with the
error that names it, and the connection is left as that error says."""
import time

import pytest

import mysql
from helpers import connect, self_signed_certificate, unique
from scripted_server import ScriptedServer

TIMEOUT = 5


def connect_to(peer, **extra):
    return mysql.connect(host="127.0.0.1", port=peer.port, user="u", password="p", ConnectTimeout=TIMEOUT, **extra)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for localhost: folder with cert.pem and
    key.pem."""
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


def test_a_plain_answer_to_the_tls_request_is_refused_at_once(certificate):
    # The server offers TLS and answers the request to switch with a MySQL
    # OK: the client took its first bytes for a record header and waited
    # for the 512 bytes it seemed to announce until the time-out.
    with ScriptedServer("ok-for-tls", lifetime=30) as peer:
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError) as caught:
            connect_to(peer, **{"SSL CA Cert": str(certificate / "cert.pem")})
        elapsed = time.monotonic() - start
        assert caught.value.error_code == "2026", str(caught.value)
        assert "the peer's answer is not TLS" in str(caught.value)
        # mysqlclient, beside: refused before its time-out as well.
        MySQLdb = pytest.importorskip("MySQLdb")
        start = time.monotonic()
        with pytest.raises(MySQLdb.OperationalError):
            MySQLdb.connect(host="127.0.0.1", port=peer.port, user="u", passwd="p", connect_timeout=TIMEOUT,
                            ssl={"ca": str(certificate / "cert.pem")})
        reference = time.monotonic() - start
    assert reference < TIMEOUT
    assert elapsed < TIMEOUT, (elapsed, reference)


def test_an_unasked_error_keeps_its_code_and_text():
    # After the login the server sends an error nobody asked for (4031, as
    # servers do before they drop an idle session), numbered from 0; the
    # next statement finds it where its reply should be.
    with ScriptedServer("unasked-error", lifetime=30) as peer:
        conn = connect_to(peer)
        time.sleep(1)  # the server's error comes once it finds the client idle
        with pytest.raises(mysql.OperationalError) as caught:
            conn.cursor().execute("DO 1")
        assert caught.value.error_code == "4031", str(caught.value)
        assert "disconnected by the server because of inactivity" in str(caught.value)
        # The server is gone: the connection says so, and fails at once.
        assert "connected=False" in repr(conn)
        with pytest.raises(mysql.Error):
            conn.cursor().execute("DO 1")
        conn.close()


@pytest.mark.parametrize("definitions", [0, 2])
def test_a_prepare_answer_with_other_column_definitions_is_malformed(definitions):
    # One column announced, `definitions` sent.
    with ScriptedServer("prepare-definitions", trigger="SELECT 2", arg=str(definitions), lifetime=30) as peer:
        conn = connect_to(peer)
        with pytest.raises(mysql.Error) as caught:
            conn.cursor().execute("SELECT 2")
        assert caught.value.error_code == "2027", str(caught.value)
        assert str(caught.value).startswith("Malformed packet")
        conn.close()


@pytest.mark.parametrize("announced, sql, values, markers", [
    (2, "UPDATE t SET a = ?", (1,), 1),
    (0, "UPDATE t SET a = ? WHERE b = ?", (1, 2), 2),
    (1, "UPDATE t SET a = 1 WHERE b = :b OR c = :b", {"b": 2}, 2),
])
def test_a_prepare_answer_that_counts_other_parameters_is_refused(announced, sql, values, markers):
    # The server counts the markers of the text it prepares: an answer
    # that counts otherwise is no answer to this text. The statement used
    # to run with no values sent at all.
    with ScriptedServer("prepare-params", trigger="UPDATE t", arg=str(announced), lifetime=30) as peer:
        conn = connect_to(peer)
        cur = conn.cursor()
        cur.execute("UPDATE other SET a = ?", (1,))  # counted alike: runs
        with pytest.raises(mysql.Error) as caught:
            cur.execute(sql, values)
        assert caught.value.error_code == "2027", str(caught.value)
        assert "counts %d parameters, the statement has %d" % (announced, markers) in str(caught.value)
        assert "connected=False" in repr(conn)
        conn.close()
        lines = peer.report_lines()
    assert lines == ["prepare", "execute", "prepare"], lines


def test_a_prepare_answer_that_repeats_a_held_statement_id_is_refused():
    # Every prepare is answered with statement id 1: the second statement,
    # prepared while the first is held, would share the first one's server
    # statement, and closing either would close both.
    with ScriptedServer("same-statement-id", lifetime=30) as peer:
        conn = connect_to(peer)
        first = conn.cursor()
        first.execute("UPDATE t SET a = ?", (1,))
        second = conn.cursor()
        with pytest.raises(mysql.Error) as caught:
            second.execute("DELETE FROM t WHERE a = ?", (2,))
        assert caught.value.error_code == "2027", str(caught.value)
        assert "id of a statement this connection holds" in str(caught.value)
        # A server that says such things is not followed further.
        assert "connected=False" in repr(conn)
        conn.close()
        lines = peer.report_lines()
    # Nothing was closed on the server in the refused statement's name (that
    # would have closed the first one).
    assert lines == ["prepare", "prepare"], lines


@pytest.mark.parametrize("text", ["DO 'a\\b'", 'DO "a"'])
def test_no_set_of_its_own_goes_before_a_text_the_mode_reads(text):
    # A connect and close sends no statement at all, nor does a text that
    # some mode reads otherwise (a backslash in a string, a '"') when no
    # value goes into it: the session's tracking is left as it is, on a
    # server that would refuse any SET.
    with ScriptedServer("set-refused", lifetime=30) as peer:
        connect_to(peer).close()
        conn = connect_to(peer)
        cur = conn.cursor()
        cur.execute("DO 1")
        cur.execute(text)
        cur.execute("DO 2")
        conn.close()
        lines = peer.report_lines()
    assert [line for line in lines if "SET" in line or "DO" in line or "SELECT" in line] == [
        "command 22 DO 1", "command 22 " + text, "command 22 DO 2"], lines


def test_one_reading_of_a_reported_mode_with_a_longer_flag():
    # "NO_BACKSLASH_ESCAPESX" is not NO_BACKSLASH_ESCAPES: the session reads
    # a backslash as an escape, and a value written into a SHOW is escaped
    # for that reading (a quote doubled, never a backslash pair), so it stays
    # one value.
    with ScriptedServer("mode-with-a-longer-flag", lifetime=30) as peer:
        conn = connect_to(peer)
        cur = conn.cursor()
        cur.execute("SHOW TABLES LIKE :p", {"p": "a\\' OR 1=1 -- "})
        assert cur.fetchall() == []
        conn.close()
        lines = peer.report_lines()
    assert [line for line in lines if line.startswith("show")] == ["show SHOW TABLES LIKE 'a\\\\'' OR 1=1 -- '"], lines


@pytest.mark.parametrize("scenario", ["more-results", "more-result-sets"])
def test_a_batch_answered_without_end_fails_at_its_first_surplus_answer(scenario):
    # executemany of an UPDATE goes as one text of a statement per parameter
    # set, owed that many answers; this server announces one more after
    # every answer (OK packets, or result sets), for as long as it lives.
    # The answer announced after the last one owed is already the misread:
    # 2000 at once, the link closed and the rest never read, rather than
    # reading until the server stops (its lifetime ends the old way with
    # 2013).
    with ScriptedServer(scenario, trigger="UPDATE", lifetime=15) as peer:
        conn = connect_to(peer)
        cur = conn.cursor()
        with pytest.raises(mysql.Error) as caught:
            cur.executemany("UPDATE t SET a = ? WHERE b = ?", [(1, 2), (3, 4), (5, 6)])
        assert caught.value.error_code == "2000", str(caught.value)
        assert "The batch text held 3 statements and the server answered 4" in str(caught.value)
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            cur.execute("SELECT 1")
        conn.close()


def test_a_failure_that_leaves_an_answer_unread_closes_the_link(server):
    # A procedure's second result is still to be read when another cursor
    # runs a statement: refused (2014, the first result's reader owns the
    # rest). Whatever the failure, one that leaves the server's answer
    # unread closes the link: a later statement never takes that answer
    # for its own (it read it as 1156 "packets out of order").
    name = unique("zq_two_")
    conn = connect(server)
    try:
        first = conn.cursor()
        first.execute("CREATE PROCEDURE %s() BEGIN SELECT 1; SELECT 2; END" % name)
        first.callproc(name)
        assert first.fetchall() == [(1,)]
        second = conn.cursor()
        with pytest.raises(mysql.Error) as caught:
            second.execute("SELECT 3")
        assert caught.value.error_code == "2014", str(caught.value)
        for _ in range(2):
            with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
                second.execute("SELECT 4")
        # Closing asks nothing more of the link.
        first.close()
        conn.close()
    finally:
        own = connect(server)
        own.cursor().execute("DROP PROCEDURE IF EXISTS %s" % name)
        own.close()



def _needs_the_mode(conn):
    # A text with a backslash in a string and a value's marker: where the
    # marker stands depends on the mode, so the session's sql_mode is asked
    # before the text goes.
    conn.cursor().execute("SELECT 'a\\\\b', ?", (1,))


def _cuts_a_batch(conn):
    # An UPDATE batch asks the packet limit before it cuts its text.
    conn.cursor().executemany("UPDATE t SET a = ? WHERE b = ?", [(1, 2), (3, 4)])


def _starts_a_transaction(conn):
    conn.autocommit = False
    conn.cursor().execute("DO 1")


# (the statement's text holds, whether the server offers session-state
# reports, what makes the connection send it)
OWN_STATEMENTS = {
    "mode question": ("sql_mode", False, _needs_the_mode),
    "packet limit": ("max_allowed_packet", False, _cuts_a_batch),
    "transaction start": ("BEGIN", False, _starts_a_transaction),
}


@pytest.mark.parametrize("scenario", ["more-results", "more-result-sets", "endless-rows"])
@pytest.mark.parametrize("statement", sorted(OWN_STATEMENTS))
def test_the_connections_own_statements_take_no_answer_beyond_what_they_are_owed(statement, scenario):
    # Each of the statements the connection sends itself holds one
    # statement (the transaction start two) and no rows but a question's
    # one. This server answers it with further answers announced for as
    # long as it lives (OK packets, or result sets), or with rows that never
    # end: the first answer or row beyond those owed ends the link at once
    # (2000), rather than reading until the server stops (2013 at its end)
    # or keeping every row it sends (a MemoryError in the end).
    trigger, track, run = OWN_STATEMENTS[statement]
    _refused_at_once(scenario, trigger, run, "more than", track=track)


def _refused_at_once(scenario, trigger, run, words, **connect):
    """run(conn) against the scenario (its lifetime a minute) raises 2000
    with words in its text well before the server would stop sending, and
    the link is closed."""
    lifetime = 60
    track = connect.pop("track", False)
    with ScriptedServer(scenario, trigger=trigger, lifetime=lifetime, track=track) as peer:
        conn = connect_to(peer, **connect)
        start = time.monotonic()
        with pytest.raises(mysql.Error) as caught:
            run(conn)
        elapsed = time.monotonic() - start
        assert caught.value.error_code == "2000", str(caught.value)
        assert words in str(caught.value), str(caught.value)
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            conn.cursor().execute("DO 2")
        conn.close()
    # Well before the server would have stopped sending.
    assert elapsed < lifetime / 2, elapsed


def test_the_autocommit_set_sent_ahead_of_a_command_takes_one_answer():
    # With the autocommit mode to set, its SET goes in the same write as the
    # first command, its answer read before that command's: an answer that
    # announces more is refused before any is read, as the command's own
    # answer would be taken from among them.
    with ScriptedServer("more-results", trigger="autocommit", lifetime=60) as peer:
        conn = connect_to(peer, autocommit=False)
        with pytest.raises(mysql.Error) as caught:
            conn.cursor().execute("DO 1")
        assert caught.value.error_code == "2000", str(caught.value)
        assert str(caught.value) == ("the session's autocommit mode could not be set: "
                                     "the server announced more answers than the statement holds")
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            conn.cursor().execute("DO 2")
        conn.close()


def test_a_refused_mode_question_says_it_was_the_question():
    # The statement that needed the mode never went: the server's refusal is
    # the question's, said so with the server's code and text, and the
    # session goes on.
    with ScriptedServer("refused", trigger="sql_mode", arg="1227 Access denied; you need the SUPER privilege",
                        lifetime=30) as peer:
        conn = connect_to(peer)
        with pytest.raises(mysql.Error) as caught:
            _needs_the_mode(conn)
        assert caught.value.error_code == "1227", str(caught.value)
        assert str(caught.value) == ("the session's sql_mode could not be asked: "
                                     "#HY000Access denied; you need the SUPER privilege")
        conn.cursor().execute("DO 2")
        conn.close()



def test_the_question_for_a_routines_parameters_takes_no_more_rows_than_a_routine_has():
    # A routine shown without its body (as to a user who may only run it)
    # has its parameters asked from information_schema.PARAMETERS. This
    # server lists parameters for as long as it lives: the first row beyond
    # the most a routine can have (65535 parameters and a function's
    # result) ends the link at once (2000), rather than every row being
    # kept until the server stops (2013 at its end, memory grown all along).
    _refused_at_once("routine-without-body", "information_schema.PARAMETERS",
                     lambda conn: conn.cursor().callproc("p", ()), "with more than 65536 rows", database="d")
