#!/usr/bin/python3
"""Reference values from independent implementations, for the crypto unit tests.

crypto_ref.py gcm SEED     AES-GCM cases (python3-cryptography): key iv aad pt ct tag
crypto_ref.py ctr SEED     AES-CTR cases (python3-cryptography): key counter pt ct
crypto_ref.py modexp SEED  modular exponentiation (Python's pow): base exp mod result

One case per line, fields in hex, "-" for an empty field.
"""
import random
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def h(b):
    return b.hex() if b else "-"


def gcm(rng):
    for aad_len in (0, 1, 4, 15, 16, 17, 33):
        for n in (0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 255):
            key = rng.randbytes(rng.choice((16, 32)))
            iv = rng.randbytes(12)
            aad = rng.randbytes(aad_len)
            pt = rng.randbytes(n)
            out = AESGCM(key).encrypt(iv, pt, aad)
            print(h(key), h(iv), h(aad), h(pt), h(out[:-16]), h(out[-16:]))


def ctr(rng):
    for i in range(40):
        key = rng.randbytes(rng.choice((16, 32)))
        if i % 4 == 0:   # near the 128-bit wrap
            ctr_block = b"\xff" * 15 + bytes([rng.randrange(250, 256)])
        elif i % 4 == 1:  # near a carry into the upper 64 bits
            ctr_block = rng.randbytes(8) + b"\xff" * 7 + bytes([rng.randrange(250, 256)])
        else:
            ctr_block = rng.randbytes(16)
        pt = rng.randbytes(rng.randrange(0, 200))
        # the reference counter wraps modulo 2^128, as ours must
        enc = Cipher(algorithms.AES(key), modes.CTR(ctr_block)).encryptor()
        print(h(key), h(ctr_block), h(pt), h(enc.update(pt) + enc.finalize()))


def modexp(rng):
    def tob(x):
        return x.to_bytes((x.bit_length() + 7) // 8, "big") if x else b""

    for limbs in (1, 2, 3, 4, 7, 8, 16, 31, 32, 33, 64, 65, 96, 128, 129, 200, 255, 256, 259, 260):
        for _ in range(2):
            m = rng.getrandbits(32 * limbs) | 1 | (1 << (32 * limbs - 1))
            b = rng.randrange(0, m)
            e = rng.getrandbits(rng.choice((1, 2, 17, 64, 256, 32 * limbs if limbs <= 64 else 300)))
            print(h(tob(b)), h(tob(e)), h(tob(m)), h(tob(pow(b, e, m))))
    # small and edge operands
    for b, e, m in ((0, 0, 3), (0, 5, 7), (1, 0, 7), (2, 1, 3), (3, 200, 2**127 - 1),
                    (2**32 - 2, 2**32 - 1, 2**32 - 1), (5, 2**64 + 1, 2**64 + 13)):
        print(h(tob(b)), h(tob(e)), h(tob(m)), h(tob(pow(b, e, m))))


if __name__ == "__main__":
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    {"gcm": gcm, "ctr": ctr, "modexp": modexp}[sys.argv[1]](rng)
