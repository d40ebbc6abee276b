"""The test server answers on its port with a protocol-10 greeting, so every
later test that needs it can rely on the harness."""
import socket
import struct


def test_greeting(server):
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        head = s.recv(4, socket.MSG_WAITALL)
        length = head[0] | head[1] << 8 | head[2] << 16
        assert head[3] == 0  # first packet of the exchange
        body = s.recv(length, socket.MSG_WAITALL)
    assert body[0] == 0x0A
    version = body[1:body.index(b"\0", 1)].decode()
    assert "MariaDB" in version
    (thread_id,) = struct.unpack_from("<I", body, len(version) + 2)
    assert thread_id > 0
