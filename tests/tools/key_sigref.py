#!/usr/bin/python3
"""Independent SSH signer and verifier for the tests, over python3-cryptography.

Reads requests from standard input, one a line, and answers one line each:
    sign KEY_FILE PASS_HEX ALG DATA_HEX        -> signature blob in hex
    verify PUB_FILE ALG DATA_HEX SIG_BLOB_HEX  -> "ok" or "bad"
"-" stands for an empty DATA_HEX and for no passphrase. ALG is ssh-ed25519, rsa-sha2-256,
rsa-sha2-512 or ssh-rsa (SHA-1, to show that it is refused). A signature blob
is string algorithm name, string signature (RFC 8709 section 6, RFC 8332
section 3). Run with /usr/bin/python3.
"""
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa

HASHES = {"rsa-sha2-256": hashes.SHA256, "rsa-sha2-512": hashes.SHA512, "ssh-rsa": hashes.SHA1}


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def read_string(b, pos):
    (n,) = struct.unpack(">I", b[pos:pos + 4])
    if pos + 4 + n > len(b):
        raise ValueError("truncated")
    return b[pos + 4:pos + 4 + n], pos + 4 + n


def sign(key_file, pass_hex, alg, data):
    password = None if pass_hex == "-" else bytes.fromhex(pass_hex)
    with open(key_file, "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=password)
    if isinstance(key, ed25519.Ed25519PrivateKey) and alg == "ssh-ed25519":
        sig = key.sign(data)
    elif isinstance(key, rsa.RSAPrivateKey) and alg in HASHES:
        sig = key.sign(data, padding.PKCS1v15(), HASHES[alg]())
    else:
        raise SystemExit("cannot sign %s with %s" % (alg, key_file))
    return (ssh_string(alg.encode()) + ssh_string(sig)).hex()


def verify(pub_file, alg, data, blob):
    with open(pub_file, "rb") as f:
        key = serialization.load_ssh_public_key(f.read())
    try:
        name, pos = read_string(blob, 0)
        sig, pos = read_string(blob, pos)
        if pos != len(blob) or name.decode() != alg:
            return "bad"
        if isinstance(key, ed25519.Ed25519PublicKey) and alg == "ssh-ed25519":
            key.verify(sig, data)
        elif isinstance(key, rsa.RSAPublicKey) and alg in ("rsa-sha2-256", "rsa-sha2-512"):
            key.verify(sig, data, padding.PKCS1v15(), HASHES[alg]())
        else:
            return "bad"
    except (InvalidSignature, ValueError, UnicodeDecodeError, struct.error):
        return "bad"
    return "ok"


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def main():
    for line in sys.stdin.read().splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "sign":
            print(sign(f[1], f[2], f[3], unhex(f[4])))
        elif f[0] == "verify":
            print(verify(f[1], f[2], unhex(f[3]), unhex(f[4])))
        else:
            raise SystemExit("unknown request " + f[0])


if __name__ == "__main__":
    main()
