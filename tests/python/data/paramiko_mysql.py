"""What the scripted SSH servers (paramiko) share: a server that takes any
password and opens any direct-tcpip tunnel, and exact reads from a channel."""
import paramiko


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        return paramiko.OPEN_SUCCEEDED


def read_exact(channel, n):
    data = b""
    while len(data) < n:
        part = channel.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data
