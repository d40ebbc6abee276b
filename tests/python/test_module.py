"""The module's globals, exception classes, docstrings, the refusing
connection/cursor/pool types, repeated module creation and what the built
module exports."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import mysql
from helpers import MODULE_DIR, docstrings, module_type, run_python

DOCS = docstrings()


def test_globals():
    assert mysql.apilevel == "2.0"
    assert mysql.threadsafety == 2
    assert mysql.paramstyle == "named"
    assert mysql.version == "1.3.0"
    assert type(mysql.connection_pool).__name__ == "connection_pool"
    assert mysql.binary.__name__ == "binary" and mysql.binary.__module__ == "mysql"
    # -Infinity is held by the module, not published.
    assert not hasattr(mysql, "NegInfinity")
    for name in ("connect", "Date", "Time", "Timestamp", "DateFromTicks",
                 "TimeFromTicks", "TimestampFromTicks", "Binary"):
        assert callable(getattr(mysql, name)), name


# name -> the bases it must (True) and must not (False) derive from
HIERARCHY = {
    "Warning": {Exception: True, "Error": False},
    "Error": {Exception: True, "Warning": False},
    "InterfaceError": {"Error": True, "DatabaseError": False},
    "DatabaseError": {"Error": True, "InterfaceError": False},
    "DataError": {"DatabaseError": True, "OperationalError": False},
    "OperationalError": {"DatabaseError": True, "DataError": False},
    "IntegrityError": {"DatabaseError": True},
    "InternalError": {"DatabaseError": True},
    "ProgrammingError": {"DatabaseError": True, "InterfaceError": False},
    "NotSupportedError": {"DatabaseError": True},
    "MyOperationalError": {"OperationalError": True, "DatabaseError": True,
                           "Error": True, "DataError": False},
}


@pytest.mark.parametrize("name", sorted(HIERARCHY))
def test_exception_hierarchy(name):
    cls = getattr(mysql, name)
    assert cls.__module__ == "mysql"
    assert cls.__name__ == name
    for base, expected in HIERARCHY[name].items():
        base_cls = base if isinstance(base, type) else getattr(mysql, base)
        assert issubclass(cls, base_cls) is expected, (name, base)


def test_exception_docstrings():
    for name in HIERARCHY:
        key = "exc." + ("OperationalError" if name == "MyOperationalError" else name)
        assert getattr(mysql, name).__doc__ == DOCS[key], name


def test_my_operational_error_carries_text():
    err = mysql.MyOperationalError("Access denied")
    err.error_code = "1045"
    with pytest.raises(mysql.OperationalError) as info:
        raise err
    assert str(info.value) == "Access denied"
    assert info.value.error_code == "1045"


def test_module_docstrings():
    doc = mysql.__doc__
    assert doc.startswith("Quorix Ambrel for MySQL\r\n\r\n" + DOCS["module.description"] + "\r\n\r\n")
    assert doc.endswith("\r\n\r\nVersion: 1.3.0\r\n\r\nDocumentation:\r\n"
                        "    README.md and docs/USAGE.md of the source distribution")
    for name in ("connect", "Date", "Time", "Timestamp", "DateFromTicks",
                 "TimeFromTicks", "TimestampFromTicks", "Binary"):
        assert getattr(mysql, name).__doc__ == DOCS["func." + name], name
    assert type(mysql.connection_pool).__doc__ == DOCS["class.connection_pool"]
    assert mysql.binary.__doc__ == DOCS["class.binary"]
    assert mysql.binary.value.__doc__ == DOCS["binary.value"]
    assert type(mysql.STRING).__doc__ == DOCS["class.dbtype"]
    assert module_type("description").__doc__ == DOCS["class.description"]
    assert module_type("connection").__doc__ == DOCS["class.connection"]
    assert module_type("cursor").__doc__ == DOCS["class.cursor"]
    for attr in ("name", "type_code", "display_size", "internal_size", "precision",
                 "scale", "null_ok"):
        assert getattr(module_type("description"), attr).__doc__ == DOCS["description." + attr]


def public_docstrings():
    """(name, text) of the module's and every public object's docstring, and
    of their methods and attributes."""
    seen = [("mysql", mysql.__doc__)]
    objects = [(n, getattr(mysql, n)) for n in dir(mysql) if not n.startswith("_")]
    objects += [(n, module_type(n)) for n in ("connection", "cursor", "description")]
    for name, obj in objects:
        seen.append((name, getattr(obj, "__doc__", None)))
        for attr in dir(obj):
            if attr.startswith("__"):
                continue
            try:
                seen.append((name + "." + attr, getattr(getattr(obj, attr), "__doc__", None)))
            except Exception:
                pass
    return [(n, d) for n, d in seen if isinstance(d, str)]


def test_docstrings_claim_nothing_false():
    # TLS, SSH and HTTP tunnels all work; no address points to a made-up
    # domain.
    unsupported = re.compile(r"(TLS|SSL|SSH|HTTP)[^.]*not (yet )?supported|not supported yet", re.I | re.S)
    for name, doc in public_docstrings():
        assert not unsupported.search(doc), (name, doc)
        assert ".example" not in doc, (name, doc)
        assert "containig" not in doc, name


def test_connect_refuses_bad_arguments_before_any_network_use():
    with pytest.raises(mysql.ProgrammingError, match="^no arguments specified$"):
        mysql.connect()
    with pytest.raises(mysql.ProgrammingError, match="^incorrect number of arguments$"):
        mysql.connect("a", "b")
    with pytest.raises(TypeError):
        mysql.connect(5)
    for args, kwargs in ((("Bogus=1",), {}), ((), {"Bogus": "x"})):
        with pytest.raises(mysql.MyOperationalError, match="Connection parameter name is unknown: Bogus"):
            mysql.connect(*args, **kwargs)
    with pytest.raises(mysql.ProgrammingError, match="^no arguments specified$"):
        module_type("connection")()
    with pytest.raises(TypeError):
        module_type("cursor")()


def test_connection_pool_settings():
    out = run_python(
        "import mysql\n"
        "p = mysql.connection_pool\n"
        "print(repr(p).split('; ', 1)[1])\n"
        "print(p[5].max_size, p[5].id, p[-1].id)\n"
        "p[5].max_size = 10\n"
        "print(p[5].max_size, p[5].min_size)\n"
        "p.min_size = 200\n"
        "print(p.min_size, p.max_size)\n"
        "p.enabled = True\n"
        "print(p.enabled, repr(p[5]).split('; ', 1)[1])\n")
    assert out.splitlines() == [
        "enabled=False, size = 0, max_connections = 100, lifetime = 0, validate = False>",
        "100 5 -1",
        "10 0",
        "200 100",
        "True size = 0, max_connections = 10, lifetime = 0>",
    ]
    pool = mysql.connection_pool
    assert pool.id == 0
    for attr, message in (("min_size", "Invalid pool size"), ("max_size", "Invalid value"),
                          ("lifetime", "Invalid connection lifetime")):
        with pytest.raises(mysql.MyOperationalError, match="^%s$" % message) as info:
            setattr(pool[7], attr, -1)
        assert not hasattr(info.value, "error_code") or info.value.error_code is None
        with pytest.raises(mysql.ProgrammingError, match="^invalid param type$"):
            setattr(pool[7], attr, "1")
    for attr in ("enabled", "validate"):
        with pytest.raises(mysql.ProgrammingError, match="^invalid param type$"):
            setattr(pool, attr, 1)
    assert pool[7].validate is False
    with pytest.raises(TypeError):
        len(pool)


SECOND_INIT = r"""
import ctypes, gc, weakref, datetime
import mysql
init = ctypes.PyDLL(mysql.__file__).PyInit_mysql
init.restype = ctypes.py_object

def check(m):
    assert m.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert m.DateFromTicks(0) == datetime.date.fromtimestamp(0)
    assert m.NaN == m.NaN and 220 in m.STRING
    neg = -m.Infinity
    assert neg is -m.Infinity and type(neg).__name__ == "-Infinity"
    assert m.Binary("ab") == b"ab"
    try:
        m.connect("x")
    except m.OperationalError:
        pass

second = init()
third = init()
assert second is not mysql and third is not second
# The types are built once per process; every module has its own objects.
assert type(second.STRING) is type(mysql.STRING) and second.STRING is not mysql.STRING
assert second.Error is mysql.Error and second.binary is mysql.binary
for m in (mysql, second, third):
    check(m)
del m
# Freeing an older module leaves the current one intact, and the other way round.
ref = weakref.ref(second)
del second
gc.collect()
assert ref() is None
check(third)
check(mysql)
ref = weakref.ref(third)
del third
gc.collect()
assert ref() is None
check(mysql)
print("ok")
"""


def test_second_module_init_frees_only_its_own_state():
    assert run_python(SECOND_INIT).strip() == "ok"


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", mysql.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit_mysql"]


def test_import_from_an_installed_location(tmp_path):
    cmake = shutil.which("cmake")
    build = os.path.dirname(MODULE_DIR)
    if not cmake or not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        pytest.skip("no CMake build tree")
    env = dict(os.environ, DESTDIR=str(tmp_path))
    subprocess.run([cmake, "--install", build, "--component", "python"], env=env,
                   check=True, capture_output=True)
    installed = [os.path.join(root, f) for root, _, files in os.walk(tmp_path)
                 for f in files if f.startswith("mysql.")]
    assert len(installed) == 1
    site = os.path.dirname(installed[0])
    # A fresh interpreter outside the build tree, the install dir on its path.
    proc = subprocess.run(
        [sys.executable, "-c", "import mysql; print(mysql.__file__, mysql.apilevel)"],
        env=dict({k: v for k, v in os.environ.items()
                  if k in ("PATH", "LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")},
                 PYTHONPATH=site),
        cwd=str(tmp_path), capture_output=True, text=True, check=True)
    assert proc.stdout.split() == [installed[0], "2.0"]
