"""An SSH server that ends the connection after the SSH login, with a
disconnect message: the database error keeps its code (2013, the lost
connection) and says what the SSH server said, instead of a bare "lost
connection". The reader of the tunnel wakes on another thread than the one
that handles the disconnect, so a few rounds give the race its chances."""
import os
import subprocess
import sys

import pytest

import mysql

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
paramiko = pytest.importorskip("paramiko")


@pytest.mark.parametrize("round", range(6))
def test_the_ssh_servers_disconnect_reason_reaches_the_error(tmp_path, round):
    peer = subprocess.Popen([sys.executable, os.path.join(DATA, "ssh_disconnect_server.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        with pytest.raises(mysql.Error) as raised:
            mysql.connect(host="127.0.0.1", port=3306, user="u", password="p",
                          **{"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": port,
                             "SSH User Name": "tester", "SSH Password": "any",
                             "SSH Storage Path": str(tmp_path), "Connection Timeout": 10})
        assert peer.stdout.readline().strip() == "disconnected"
    finally:
        peer.kill()
        peer.wait()
    text = str(raised.value)
    assert getattr(raised.value, "error_code", None) == "2013", text
    assert "SSH: the server disconnected (reason 11): the test server goes away" in text, text
