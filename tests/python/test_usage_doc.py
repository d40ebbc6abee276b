"""Every ```python example of docs/USAGE.md, run against the test server, so
the user reference cannot say what the module does not do.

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

USAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "USAGE.md")

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    with open(USAGE, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        # Blank lines in front keep the doc's line numbers in tracebacks.
        found.append(pytest.param("\n" * line + m.group(1), id="line%d" % line))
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


@pytest.mark.parametrize("code", blocks())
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
