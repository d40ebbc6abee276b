"""Shared fixtures of the Python suite: the throwaway server's settings, the
build tree's module path, a connection to the server and a cursor of it.

The suite runs on one of two roads, which ZQ_TEST_ROAD names: "server" (the
default) connects over TCP to the throwaway server of MYSQL_TEST_*;
"embedded" runs the embedded server library in the pytest process itself,
on the data folder of the home folder ZQ_TEST_EMBEDDED_HOME (whose .my.cnf
names it, see tests/server/embedded.sh). On the embedded road only the
modules marked `embedded_road` run, and in them the tests marked
`server_road` (what that road cannot do: TCP, authentication, another
program reaching the same server) skip with the marker's reason, and those
marked `embedded_fault` (a fault of the module on that road, still open)
are expected to fail there, or skip where the fault ends the process. The
`server` fixture then stands for the embedded server: `helpers.connect`
gives embedded connections, and reading the TCP server's address or
credentials from it fails the test, so that nothing reaches the TCP
server unseen."""
import os
import signal
import sys

import pytest

ROAD = os.environ.get("ZQ_TEST_ROAD", "server")
if ROAD not in ("server", "embedded"):
    raise RuntimeError("ZQ_TEST_ROAD must be server or embedded, not %r" % ROAD)
EMBEDDED = ROAD == "embedded"
# The TCP server's settings, which no test on the embedded road may use:
# taken out of the environment, so that neither a test nor a program it
# starts reaches that server in place of the embedded one.
TCP_KEYS = ("MYSQL_TEST_HOST", "MYSQL_TEST_PORT", "MYSQL_TEST_USER", "MYSQL_TEST_PASSWORD",
            "MYSQL_TEST_SOCKET", "MYSQL_TEST_ROOT_USER", "MYSQL_TEST_ROOT_PASSWORD")
if EMBEDDED:
    EMBEDDED_HOME = os.environ.get("ZQ_TEST_EMBEDDED_HOME", "")
    if not os.path.isfile(os.path.join(EMBEDDED_HOME, ".my.cnf")):
        raise RuntimeError("the embedded road needs ZQ_TEST_EMBEDDED_HOME: a home folder whose .my.cnf names "
                           "the data folder (bash tests/server/embedded.sh start DIR, or scripts/peers.sh)")
    for key in TCP_KEYS:
        os.environ.pop(key, None)
    # The embedded server reads its options from the home folder's .my.cnf
    # when it starts, at the first embedded connection of the process.
    os.environ["HOME"] = EMBEDDED_HOME

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ZQ_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")
if os.path.isdir(MODULE_DIR) and MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)

# A run started in the background of a shell without job control
# (`cmd &` in a script) inherits SIGINT ignored, and so would every child
# the tests send Ctrl-C to: a Python started with SIGINT ignored raises no
# KeyboardInterrupt. A handler here is reset to the default in each child,
# as a terminal would start it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


class Server:
    embedded = False

    def __init__(self):
        env = os.environ
        self.host = env["MYSQL_TEST_HOST"]
        self.port = int(env["MYSQL_TEST_PORT"])
        self.user = env.get("MYSQL_TEST_USER", "")
        self.password = env.get("MYSQL_TEST_PASSWORD", "")
        self.database = env.get("MYSQL_TEST_DATABASE", "")
        self.socket = env.get("MYSQL_TEST_SOCKET", "")
        self.root_user = env.get("MYSQL_TEST_ROOT_USER", "")
        self.root_password = env.get("MYSQL_TEST_ROOT_PASSWORD", "")


class EmbeddedServer:
    """The embedded server of this process, on the database the suite uses
    (made at the first use)."""
    embedded = True
    database = os.environ.get("MYSQL_TEST_DATABASE") or "zqtest"

    def __init__(self):
        import mysql
        c = mysql.connect(Embedded=True)
        try:
            c.cursor().execute("CREATE DATABASE IF NOT EXISTS `%s`" % self.database)
        finally:
            c.close()

    def __getattr__(self, name):
        # Only the attributes not set here come this way: the TCP server's
        # address and credentials fail the test, anything else is missing.
        if name not in ("host", "port", "user", "password", "socket", "root_user", "root_password"):
            raise AttributeError(name)
        pytest.fail("the embedded road has no %s: a test that needs the TCP server is marked server_road" % name,
                    pytrace=False)


def pytest_configure(config):
    config.addinivalue_line("markers", "embedded_road: (a module's) the tests also run on the embedded road")
    config.addinivalue_line("markers", "server_road(reason): the test runs on the server road only, for reason")
    config.addinivalue_line("markers", "embedded_fault(reason, crashes=False): a fault of the module on the "
                                       "embedded road, still open: expected to fail there (skipped if it crashes)")


def pytest_collection_modifyitems(config, items):
    if not EMBEDDED:
        return
    kept, left = [], []
    for item in items:
        if item.get_closest_marker("embedded_road") is None:
            left.append(item)
            continue
        only = item.get_closest_marker("server_road")
        if only is not None:
            reason = only.args[0] if only.args else only.kwargs.get("reason", "")
            item.add_marker(pytest.mark.skip(reason="server road only: " + reason))
        fault = item.get_closest_marker("embedded_fault")
        if fault is not None:
            reason = "open fault on the embedded road: " + fault.args[0]
            item.add_marker(pytest.mark.skip(reason=reason) if fault.kwargs.get("crashes")
                            else pytest.mark.xfail(reason=reason, strict=False))
        kept.append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept


@pytest.fixture(scope="session")
def server():
    if EMBEDDED:
        return EmbeddedServer()
    if "MYSQL_TEST_HOST" not in os.environ or "MYSQL_TEST_PORT" not in os.environ:
        pytest.skip("no test server: MYSQL_TEST_HOST/PORT not set (run through scripts/test.sh)")
    return Server()


@pytest.fixture
def conn(server):
    from helpers import connect
    c = connect(server)
    yield c
    if c.id is not None:  # a test may have closed it
        c.close()


@pytest.fixture
def cur(conn):
    return conn.cursor()


@pytest.fixture
def routines(cur):
    """make(kind, name, text): runs text (with {0} for the name) after
    dropping the object; every object made is dropped after the test, the
    last made first."""
    made = []

    def make(kind, name, text):
        cur.execute("DROP %s IF EXISTS %s" % (kind, name))
        cur.execute(text.format(name))
        made.append((kind, name))
        return name

    yield make
    for kind, name in reversed(made):
        cur.execute("DROP %s IF EXISTS %s" % (kind, name))
