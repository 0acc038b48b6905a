#!/usr/bin/python3
"""bcrypt_pbkdf references for the tests.

Two independent implementations of OpenBSD's bcrypt_pbkdf:
  bcrypt  python3-bcrypt's kdf() (limited to 512 output bytes)
  pure    the short pure-Python one below (no length limit beyond 1024)

Reads cases from standard input, one a line:
    IMPL PASS_HEX SALT_HEX ROUNDS KEY_LEN
and writes the derived key in hex, one line per case, in the same order.
Every python3-bcrypt call and every output block of the pure one (the blocks
are independent) is one job for a pool of worker processes: the pure one
takes most of a second per bcrypt hash.
Run with /usr/bin/python3 (Debian's interpreter carries python3-bcrypt).
"""
import hashlib
import sys
from multiprocessing import Pool


def _pi_words(count):
    """The first `count` 32-bit words of pi's fractional hexadecimal digits
    (Machin's formula), which are Blowfish's P-array and S-boxes."""
    bits = count * 32 + 64
    one = 1 << bits

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // k)
            term //= x * x
            k += 2
            sign = -sign
        return total

    frac = 4 * (4 * arctan_inv(5) - arctan_inv(239)) - 3 * one
    return [(frac >> (bits - 32 * (i + 1))) & 0xFFFFFFFF for i in range(count)]


_INIT = _pi_words(18 + 4 * 256)
assert _INIT[0] == 0x243F6A88 and _INIT[-1] == 0x3AC372E6
M = 0xFFFFFFFF


def _words(data):
    """64 bytes as 16 big-endian words (a 64-byte stream wraps cleanly)."""
    return [int.from_bytes(data[i:i + 4], "big") for i in range(0, 64, 4)]


def _bcrypt_hash(pass_words, salt_words):
    p = _INIT[:18]
    s = _INIT[18:]  # S-box b entry i is s[256 * b + i]

    def enc(l, r):
        l ^= p[0]
        for i in range(1, 17, 2):
            r ^= ((((s[l >> 24] + s[256 + ((l >> 16) & 255)]) & M) ^ s[512 + ((l >> 8) & 255)])
                  + s[768 + (l & 255)]) & M ^ p[i]
            l ^= ((((s[r >> 24] + s[256 + ((r >> 16) & 255)]) & M) ^ s[512 + ((r >> 8) & 255)])
                  + s[768 + (r & 255)]) & M ^ p[i + 1]
        return r ^ p[17], l

    def expand(key, data):
        for i in range(18):
            p[i] ^= key[i % 16]
        l = r = 0
        j = 0
        for i in range(0, 18, 2):
            if data:
                l ^= data[j % 16]
                r ^= data[(j + 1) % 16]
                j += 2
            l, r = enc(l, r)
            p[i], p[i + 1] = l, r
        for i in range(0, 1024, 2):
            if data:
                l ^= data[j % 16]
                r ^= data[(j + 1) % 16]
                j += 2
            l, r = enc(l, r)
            s[i], s[i + 1] = l, r

    expand(pass_words, salt_words)
    for _ in range(64):
        expand(salt_words, None)
        expand(pass_words, None)
    cdata = [int.from_bytes(b"OxychromaticBlowfishSwatDynamite"[i:i + 4], "big")
             for i in range(0, 32, 4)]
    for _ in range(64):
        for i in range(0, 8, 2):
            cdata[i], cdata[i + 1] = enc(cdata[i], cdata[i + 1])
    return b"".join(w.to_bytes(4, "little") for w in cdata)


def _block(password, salt, rounds, count):
    """Output block `count` (from 1): rounds chained bcrypt hashes over the
    salt and count, XORed together."""
    pass_words = _words(hashlib.sha512(password).digest())
    tmp = _bcrypt_hash(pass_words, _words(hashlib.sha512(salt + count.to_bytes(4, "big")).digest()))
    out = bytearray(tmp)
    for _ in range(rounds - 1):
        tmp = _bcrypt_hash(pass_words, _words(hashlib.sha512(tmp).digest()))
        out = bytearray(a ^ b for a, b in zip(out, tmp))
    return bytes(out)


def _spread(blocks, key_len):
    """The key from its output blocks: byte i of block c goes to i * stride + c."""
    stride = (key_len + 31) // 32
    amt = (key_len + stride - 1) // stride
    key = bytearray(key_len)
    remaining, count = key_len, 1
    while remaining > 0:
        amt = min(amt, remaining)
        written = 0
        while written < amt:
            dest = written * stride + count - 1
            if dest >= key_len:
                break
            key[dest] = blocks[count - 1][written]
            written += 1
        remaining -= written
        count += 1
    return bytes(key)


def pure_kdf(password, salt, rounds, key_len):
    blocks = [_block(password, salt, rounds, c) for c in range(1, (key_len + 31) // 32 + 1)]
    return _spread(blocks, key_len)


def _bcrypt_kdf(password, salt, rounds, key_len):
    import bcrypt
    return bcrypt.kdf(password=password, salt=salt, desired_key_bytes=key_len, rounds=rounds,
                      ignore_few_rounds=True)


def _call(fn, *args):
    return fn(*args)


def main():
    cases = []
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        impl, pw, salt, rounds, key_len = line.split()
        if impl not in ("bcrypt", "pure"):
            raise SystemExit("unknown implementation " + impl)
        cases.append((impl, bytes.fromhex(pw), bytes.fromhex(salt), int(rounds), int(key_len)))
    jobs = []
    for impl, pw, salt, rounds, key_len in cases:
        if impl == "pure":
            jobs += [(_block, pw, salt, rounds, c) for c in range(1, (key_len + 31) // 32 + 1)]
        else:
            jobs.append((_bcrypt_kdf, pw, salt, rounds, key_len))
    with Pool() as pool:
        results = iter(pool.starmap(_call, jobs, chunksize=1))
    for impl, pw, salt, rounds, key_len in cases:
        if impl == "pure":
            blocks = [next(results) for _ in range((key_len + 31) // 32)]
            print(_spread(blocks, key_len).hex())
        else:
            print(next(results).hex())


if __name__ == "__main__":
    main()
