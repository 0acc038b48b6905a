#!/usr/bin/python3
"""A scripted SSH server for the identification exchange (RFC 4253 section 4.2).

  ident_server.py SCENARIO PORT OUTFILE

Listens on 127.0.0.1:PORT, takes one connection and plays SCENARIO:

  lines:N      N banner lines, then "SSH-2.0-IdentTest_1.0" CR LF; once the client's
               first binary packet is in, a DISCONNECT (reason 11, "done")
  raw:HEX      the bytes HEX as its first line(s), then it reads until the client closes
  close        closes right after the client's identification line
  kex-close    a curve25519-sha256 key exchange (RFC 8731) with a fresh ssh-ed25519 host
               key up to its reply, then closes before NEWKEYS; OUTFILE also gets
               "fingerprint SHA256:..." of that host key

Before it says anything it reads the client's identification line and then listens
300 ms more, so that a client that sends more before the server's line is caught.
OUTFILE gets two lines: "before HEX" (all the client sent before the server spoke) and
"after HEX" (all it sent afterwards, until it closed or 10 s passed).
"""
import base64
import hashlib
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


def read_packet(conn, buf):
    """The payload of the next unprotected packet and what follows it."""
    buf = recv_until(conn, buf, one_packet, 10)
    if not one_packet(buf):
        raise SystemExit("no packet from the client")
    (length,) = struct.unpack(">I", buf[:4])
    pad = buf[4]
    return buf[5:4 + length - pad], buf[4 + length:]


def mpint(b):
    b = b.lstrip(b"\0")
    if b and b[0] & 0x80:
        b = b"\0" + b
    return sshstr(b)


def kex_until_reply(conn, client_line, server_line):
    """Plays the server's side of curve25519-sha256 up to KEX_ECDH_REPLY; returns the
    host key's fingerprint and every byte the client sent meanwhile."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    def raw(pub):
        return pub.public_bytes(Encoding.Raw, PublicFormat.Raw)

    got = b""
    i_c, rest = read_packet(conn, b"")                  # the client's KEXINIT
    got += packet(i_c)
    i_s = (b"\x14" + bytes(16) + sshstr(b"curve25519-sha256") + sshstr(b"ssh-ed25519")
           + sshstr(b"aes128-ctr") * 2 + sshstr(b"hmac-sha2-256") * 2 + sshstr(b"none") * 2
           + sshstr(b"") * 2 + b"\0" + bytes(4))
    conn.sendall(packet(i_s))
    init, rest = read_packet(conn, rest)                # KEX_ECDH_INIT
    got += packet(init)
    if init[0] != 30:
        raise SystemExit("expected KEX_ECDH_INIT, got %d" % init[0])
    (qlen,) = struct.unpack(">I", init[1:5])
    q_c = init[5:5 + qlen]
    host = Ed25519PrivateKey.generate()
    k_s = sshstr(b"ssh-ed25519") + sshstr(raw(host.public_key()))
    eph = X25519PrivateKey.generate()
    q_s = raw(eph.public_key())
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
    k = eph.exchange(X25519PublicKey.from_public_bytes(q_c))
    h = hashlib.sha256(sshstr(client_line) + sshstr(server_line) + sshstr(i_c) + sshstr(i_s)
                       + sshstr(k_s) + sshstr(q_c) + sshstr(q_s) + mpint(k)).digest()
    sig = sshstr(b"ssh-ed25519") + sshstr(host.sign(h))
    conn.sendall(packet(b"\x1f" + sshstr(k_s) + sshstr(q_s) + sshstr(sig)))
    got += rest
    got = recv_until(conn, got, lambda b: False, 0.5)   # the client's NEWKEYS
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(k_s).digest()).decode().rstrip("=")
    return fp, got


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
    fingerprint = ""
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
    elif scenario == "kex-close":
        server_line = b"SSH-2.0-IdentTest_1.0"
        conn.sendall(server_line + b"\r\n")
        fingerprint, after = kex_until_reply(conn, before.rstrip(b"\r\n"), server_line)
    else:
        raise SystemExit("unknown scenario " + scenario)
    conn.close()
    with open(outfile, "w") as f:
        f.write("before " + before.hex() + "\n")
        f.write("after " + after.hex() + "\n")
        if fingerprint:
            f.write("fingerprint " + fingerprint + "\n")


if __name__ == "__main__":
    main()
