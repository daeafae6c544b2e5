"""What the service's script tests share: a loopback port nobody listens on yet, and one request
read to the end of its connection."""
import re
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def exchange(sock, raw):
    """Sends raw on a connected socket, reads until the peer closes; (status, body), status 0 when
    what came back is no HTTP reply."""
    sock.sendall(raw)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return (int(m.group(1)) if m else 0), body
