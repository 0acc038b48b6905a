#!/usr/bin/python3
"""An independent implementation of the SSH packet protection modes, built on
python3-cryptography, to cross-check the library's sealing and opening.

  protect_xcheck.py open CIPHER MAC KEYHEX SEQ WIREHEX
      prints the payload of every packet in WIREHEX, one hex line each;
      exits 1 with "MAC error" on a bad tag.
  protect_xcheck.py seal CIPHER MAC KEYHEX SEQ PAYLOADHEX...
      prints the wire bytes of the payloads, sealed in order, as one hex line.

CIPHER: 1 chacha20-poly1305@openssh.com, 2 aes128-gcm@openssh.com,
3 aes256-gcm@openssh.com, 4 aes128-ctr, 5 aes256-ctr. MAC (ciphers 4, 5):
1 hmac-sha2-256, 2 hmac-sha2-256-etm@openssh.com. The 64-byte key block is
split as the library's test hook splits it: chacha20-poly1305 main key 0..31,
length key 32..63; AES key from byte 0, IV from byte 48; MAC key 16..47.
SEQ is the sequence number of the first packet.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import poly1305
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def chacha20(key, nonce8, counter, data):
    # OpenSSL's ChaCha20 takes a 16-byte IV: 64-bit little-endian block counter, then the
    # 64-bit nonce (the original DJB layout that OpenSSH uses).
    iv = struct.pack("<Q", counter) + nonce8
    return Cipher(algorithms.ChaCha20(key, iv), None).encryptor().update(data)


class Direction:
    def __init__(self, cipher, mac, kb, seq):
        self.cipher, self.mac, self.seq = cipher, mac, seq
        if cipher == 1:
            self.main_key, self.len_key = kb[0:32], kb[32:64]
        elif cipher in (2, 3):
            self.gcm = AESGCM(kb[0:16] if cipher == 2 else kb[0:32])
            self.fixed, self.invocation = kb[48:52], int.from_bytes(kb[52:60], "big")
        elif cipher in (4, 5):
            key = kb[0:16] if cipher == 4 else kb[0:32]
            ctr = Cipher(algorithms.AES(key), modes.CTR(kb[48:64]))
            # One keystream per direction, running on across packets (RFC 4344).
            self.enc, self.dec = ctr.encryptor(), ctr.decryptor()
            self.mac_key = kb[16:48]
        else:
            raise SystemExit("unknown cipher")
        self.block = 8 if cipher == 1 else 16
        self.counts_len = cipher in (4, 5) and mac == 1
        self.tag_len = 16 if cipher in (1, 2, 3) else 32

    def gcm_nonce(self):
        n = self.fixed + self.invocation.to_bytes(8, "big")
        self.invocation = (self.invocation + 1) % (1 << 64)   # RFC 5647 section 7.1
        return n

    def mac_of(self, data):
        return hmac.new(self.mac_key, struct.pack(">I", self.seq) + data, hashlib.sha256).digest()

    def seal(self, payload):
        x = len(payload) + 1 + (4 if self.counts_len else 0)
        pad = self.block - x % self.block
        if pad < 4:
            pad += self.block
        pad += self.block * (os.urandom(1)[0] % 3)          # extra blocks of padding
        body = bytes([pad]) + payload + os.urandom(pad)       # random padding, RFC 4253 section 6
        length = struct.pack(">I", len(body))
        if self.cipher == 1:
            nonce = struct.pack(">Q", self.seq)
            enc = chacha20(self.len_key, nonce, 0, length) + chacha20(self.main_key, nonce, 1, body)
            poly_key = chacha20(self.main_key, nonce, 0, bytes(32))
            wire = enc + poly1305.Poly1305.generate_tag(poly_key, enc)
        elif self.cipher in (2, 3):
            wire = length + self.gcm.encrypt(self.gcm_nonce(), body, length)
        elif self.mac == 2:
            enc = length + self.enc.update(body)
            wire = enc + self.mac_of(enc)
        else:
            clear = length + body
            wire = self.enc.update(clear) + self.mac_of(clear)
        self.seq = (self.seq + 1) % (1 << 32)
        return wire

    def open_all(self, wire):
        out, pos = [], 0
        while pos < len(wire):
            w = wire[pos:]
            if self.cipher == 1:
                nonce = struct.pack(">Q", self.seq)
                (length,) = struct.unpack(">I", chacha20(self.len_key, nonce, 0, w[:4]))
                n = 4 + length
                poly_key = chacha20(self.main_key, nonce, 0, bytes(32))
                if not hmac.compare_digest(poly1305.Poly1305.generate_tag(poly_key, w[:n]),
                                           w[n:n + 16]):
                    raise SystemExit("MAC error")
                body = chacha20(self.main_key, nonce, 1, w[4:n])
            elif self.cipher in (2, 3):
                (length,) = struct.unpack(">I", w[:4])
                n = 4 + length
                try:
                    body = self.gcm.decrypt(self.gcm_nonce(), w[4:n + 16], w[:4])
                except Exception:
                    raise SystemExit("MAC error")
            elif self.mac == 2:
                (length,) = struct.unpack(">I", w[:4])
                n = 4 + length
                if not hmac.compare_digest(self.mac_of(w[:n]), w[n:n + 32]):
                    raise SystemExit("MAC error")
                body = self.dec.update(w[4:n])
            else:
                head = self.dec.update(w[:16])
                (length,) = struct.unpack(">I", head[:4])
                n = 4 + length
                clear = head + self.dec.update(w[16:n])
                if not hmac.compare_digest(self.mac_of(clear), w[n:n + 32]):
                    raise SystemExit("MAC error")
                body = clear[4:]
            if (n - (0 if self.counts_len else 4)) % self.block:
                raise SystemExit("bad alignment")
            pad = body[0]
            out.append(body[1:len(body) - pad])
            pos += n + self.tag_len
            self.seq = (self.seq + 1) % (1 << 32)
        return out


def main(argv):
    op, cipher, mac, kb, seq = argv[1], int(argv[2]), int(argv[3]), bytes.fromhex(argv[4]), int(argv[5])
    d = Direction(cipher, mac, kb, seq)
    if op == "open":
        for p in d.open_all(bytes.fromhex(argv[6])):
            print(p.hex())
    elif op == "seal":
        print("".join(d.seal(bytes.fromhex(p)).hex() for p in argv[6:]))
    else:
        raise SystemExit("usage: protect_xcheck.py open|seal ...")


if __name__ == "__main__":
    main(sys.argv)
