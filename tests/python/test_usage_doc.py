"""Every ```python example of docs/USAGE.md and README.md, run against the
test server, so neither can say what the module does not do.

The examples connect to 127.0.0.1:3306 as app/secret, database shop, and
name the usual local socket; those literals are replaced by the test
server's settings before a block runs. A block runs in a namespace of its
own holding `conn`, an open connection (the examples say so); module-wide
settings an example may change (pooling) are put back after it."""
import os
import re

import pytest

import mysql
from helpers import connect

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
USAGE = os.path.join(ROOT, "docs", "USAGE.md")
README = os.path.join(ROOT, "README.md")

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks(path=USAGE):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    prefix = "" if path == USAGE else "readme-"
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        # Blank lines in front keep the doc's line numbers in tracebacks.
        found.append(pytest.param("\n" * line + m.group(1), id="%sline%d" % (prefix, line)))
    return found


def localise(code, server):
    """The example's placeholder settings replaced by the test server's.
    Each placeholder is matched as a whole word, inside string literals and
    connection strings alike."""
    table = [
        (r"/run/mysqld/mysqld\.sock", server.socket),
        (r"127\.0\.0\.1", server.host),
        (r"\b3306\b", str(server.port)),
        (r"\bapp\b", server.user),
        (r"\bsecret\b", server.password),
        (r"\bshop\b", server.database),
    ]
    for pattern, value in table:
        code = re.sub(pattern, lambda _: value, code)
    return code


def test_the_reference_has_examples():
    assert len(blocks()) >= 10


@pytest.mark.parametrize("code", blocks() + blocks(README))
def test_example_runs(server, code):
    if "/run/mysqld/mysqld.sock" in code and not server.socket:
        pytest.skip("the test server gives no socket path")
    conn = connect(server)
    namespace = {"__name__": "usage_example", "conn": conn}
    try:
        exec(compile(localise(code, server), USAGE, "exec"), namespace)
    finally:
        mysql.connection_pool.enabled = False
        if conn.id is not None:
            conn.close()
