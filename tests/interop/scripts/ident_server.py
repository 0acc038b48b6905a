#!/usr/bin/python3
"""A scripted SSH server for the identification exchange (RFC 4253 section 4.2).

  ident_server.py SCENARIO PORT OUTFILE

Listens on 127.0.0.1:PORT, takes one connection and plays SCENARIO:

  lines:N      N banner lines, then "SSH-2.0-IdentTest_1.0" CR LF; once the client's
               first binary packet is in, a DISCONNECT (reason 11, "done")
  raw:HEX      the bytes HEX as its first line(s), then it reads until the client closes
  close        closes right after the client's identification line

Before it says anything it reads the client's identification line and then listens
300 ms more, so that a client that sends more before the server's line is caught.
OUTFILE gets two lines: "before HEX" (all the client sent before the server spoke) and
"after HEX" (all it sent afterwards, until it closed or 10 s passed).
"""
import socket
import struct
import sys
import time


def recv_until(conn, buf, done, limit_s):
    end = time.monotonic() + limit_s
    while not done(buf):
        left = end - time.monotonic()
        if left <= 0:
            break
        conn.settimeout(left)
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            break
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
    return buf


def one_packet(buf):
    # An unprotected binary packet (RFC 4253 section 6) at the head of buf.
    return len(buf) >= 4 and len(buf) >= 4 + struct.unpack(">I", buf[:4])[0]


def packet(payload):
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + 1 + pad, pad) + payload + bytes(pad)


def sshstr(b):
    return struct.pack(">I", len(b)) + b


def main():
    scenario, port, outfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(60)
    conn, _ = srv.accept()
    before = recv_until(conn, b"", lambda b: b"\n" in b, 10)
    before = recv_until(conn, before, lambda b: False, 0.3)
    after = b""
    if scenario.startswith("lines:"):
        n = int(scenario[6:])
        conn.sendall(b"".join(b"banner line %d\r\n" % i for i in range(n)) + b"SSH-2.0-IdentTest_1.0\r\n")
        after = recv_until(conn, after, one_packet, 10)
        disconnect = b"\x01" + struct.pack(">I", 11) + sshstr(b"done") + sshstr(b"")
        conn.sendall(packet(disconnect))
        after = recv_until(conn, after, lambda b: False, 10)
    elif scenario.startswith("raw:"):
        conn.sendall(bytes.fromhex(scenario[4:]))
        after = recv_until(conn, after, lambda b: False, 10)
    elif scenario == "close":
        pass
    else:
        raise SystemExit("unknown scenario " + scenario)
    conn.close()
    with open(outfile, "w") as f:
        f.write("before " + before.hex() + "\n")
        f.write("after " + after.hex() + "\n")


if __name__ == "__main__":
    main()
