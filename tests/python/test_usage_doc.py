"""Every ```python example of docs/USAGE.md and README.md, run against the
test server, so neither can say what the module does not do.

The examples connect to 127.0.0.1:3306 as app/secret, database shop, and
name the usual local socket; those literals are replaced by the test
server's settings before a block runs. A block runs in a namespace of its
own holding `conn`, an open connection (the examples say so); module-wide
settings an example may change (pooling) are put back after it.

The README's first program also runs, as it stands but for the port, on
the throwaway server the README tells how to start, with the account the
README's line makes; and every file the docs name exists."""
import os
import re
import shutil
import subprocess

import pytest

import mysql
from helpers import connect, plain_environment, run_python

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
USAGE = os.path.join(ROOT, "docs", "USAGE.md")
README = os.path.join(ROOT, "README.md")

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
SHELL = re.compile(r"^```sh\n(mariadb .*?)^```$", re.S | re.M)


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


# What the docs name as files: backticked paths and names with a source or
# script extension, and relative link targets. Each must exist, so a moved
# or renamed file leaves no pointer to nothing behind.
DOC_FILES = [README, USAGE] + [os.path.join(ROOT, d, f) for d in ("docs", "bench", os.path.join("bench", "e2e"))
                               for f in sorted(os.listdir(os.path.join(ROOT, d))) if f.endswith(".md")]
NAMED = re.compile(r"`([A-Za-z0-9_./-]*[A-Za-z0-9_-]\.(?:h|cpp|c|inc|py|sh|md|txt|json|toml|cmake))`")
LINK = re.compile(r"\]\(([^)#\s:]+)(?:#[^)]*)?\)")
SKIP_DIRS = {".git", "__pycache__"}


def repository_files():
    found = set()
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        rel = os.path.relpath(top, ROOT)
        found.update(os.path.normpath(os.path.join(rel, f)) for f in files)
    return found


def test_the_files_the_docs_name_exist():
    files = repository_files()
    names = {os.path.basename(f) for f in files}
    missing = []
    for doc in set(DOC_FILES):
        here = os.path.relpath(os.path.dirname(doc), ROOT)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for named in NAMED.findall(text):
            if "/" not in named:
                ok = named in names
            else:
                # A path from the repository root, from src/ (the layout's
                # own folders) or from the document's folder.
                ok = any(os.path.normpath(os.path.join(base, named)) in files for base in (".", "src", here))
            if not ok:
                missing.append((os.path.relpath(doc, ROOT), named))
        for target in LINK.findall(text):
            path = os.path.normpath(os.path.join(here, target))
            if path not in files and not os.path.isdir(os.path.join(ROOT, path)):
                missing.append((os.path.relpath(doc, ROOT), target))
    assert not missing


def readme_first_program():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return text, BLOCK.search(text).group(1)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("mariadb-install-db"),
                    reason="the README's throwaway server is started as root, with MariaDB installed")
def test_the_readme_first_program_on_the_server_it_says_how_to_start(tmp_path):
    text, program = readme_first_program()
    start = re.search(r"`bash (tests/server/mariadb\.sh) start (\S+)`", text)
    stop = re.search(r"`bash (tests/server/mariadb\.sh) stop (\S+)`", text)
    assert start and stop and start.group(2) == stop.group(2)
    script, where = os.path.join(ROOT, start.group(1)), str(tmp_path / "db")
    env_file = re.search(r"`(%s/env)`" % re.escape(start.group(2)), text)
    assert env_file, "the README names the file that holds the account"
    subprocess.run(["bash", script, "start", where], check=True, capture_output=True, timeout=300,
                   env=plain_environment())
    try:
        settings = {}
        with open(os.path.join(where, "env"), encoding="utf-8") as f:
            for line in f:
                name, _, value = line.removeprefix("export ").strip().partition("=")
                settings[name] = value
        # Every setting the README points to is in that file.
        for name in re.findall(r"`(MYSQL_TEST_[A-Z_]+)`", text):
            assert name in settings, name
        # The account the program uses, made by the README's own line (on
        # this test's server: its folder in place of the README's).
        account = SHELL.search(text)
        assert account and "CREATE USER" in account.group(1)
        # USAGE gives the same line, to which the throwaway server's socket
        # is to be added.
        with open(USAGE, encoding="utf-8") as f:
            usage = SHELL.search(f.read())
        socket_option = "-S %s/mysqld.sock " % start.group(2)
        assert usage and usage.group(1).replace("-u root", socket_option + "-u root", 1) == account.group(1)
        subprocess.run(["bash", "-c", account.group(1).replace(start.group(2), where)], check=True,
                       capture_output=True, timeout=60, env=plain_environment())
        # The program as it stands, but for the port the README says to put
        # in.
        assert "in place of `3306`" in text
        out = run_python(re.sub(r"\b3306\b", settings["MYSQL_TEST_PORT"], program))
        assert out == "(1, 'Ada')\n(3, 'Grace')\n"
        # The account serves the examples on the local socket too.
        conn = mysql.connect("Server=localhost,%s/mysqld.sock;Protocol=mpPipe" % where,
                             user="app", password="secret", database="shop")
        try:
            cur = conn.cursor()
            cur.execute("SELECT CURRENT_USER(), DATABASE()")
            assert cur.fetchall() == [("app@localhost", "shop")]
        finally:
            conn.close()
    finally:
        subprocess.run(["bash", script, "stop", where], capture_output=True, timeout=120, env=plain_environment())
