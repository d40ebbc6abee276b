"""Shared fixtures of the Python suite: the throwaway server's settings, the
build tree's module path, a connection to the server and a cursor of it."""
import os
import signal
import sys

import pytest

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


@pytest.fixture(scope="session")
def server():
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
