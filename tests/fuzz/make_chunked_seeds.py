#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_chunked: payloads sealed under the target's fixed key (bytes 0..31), each
preceded by the byte that chooses how the target cuts it into pieces. Run from this folder."""
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(32))
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_chunked")


def sealed(plain, chunk_size, nonce_seed):
    out = b"OSTRELV1" + struct.pack(">I", chunk_size)
    for n, at in enumerate(range(0, len(plain), chunk_size)):
        nonce = bytes([nonce_seed, n]) + bytes(10)
        out += nonce + AESGCM(KEY).encrypt(nonce, plain[at:at + chunk_size], None)
    return out


def write(name, control, payload):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([control]) + payload)


os.makedirs(OUT, exist_ok=True)
write("header-only", 0, sealed(b"", 16, 1))
write("two-chunks-and-short", 7, sealed(bytes(range(40)), 16, 2))
write("one-byte-chunks", 2, sealed(b"abc", 1, 3))
write("exact-chunks", 9, sealed(b"0123456789", 5, 4))
write("empty-last-chunk", 4, sealed(b"hello", 5, 5) + bytes([5, 9]) + bytes(10) + AESGCM(KEY).encrypt(bytes([5, 9]) + bytes(10), b"", None))
write("ignored-tail", 13, sealed(b"some plaintext", 8, 6) + b"short tail")
write("chunk-size-zero", 0, b"OSTRELV1" + struct.pack(">I", 0) + bytes(40))
write("chunk-size-too-large", 1, b"OSTRELV1" + struct.pack(">I", 64 * 1024 * 1024 + 1) + bytes(40))
write("cut-header", 3, b"OSTRELV1\x00\x00")
write("not-chunked", 0, b"plain text, not a payload")
# The first 16 bytes are also read as chunked_encrypted_size's arguments: 10 bytes in chunks of 2^63 - 1.
with open(os.path.join(OUT, "size-largest-chunk"), "wb") as f:
    f.write(struct.pack("<qq", 10, 2**63 - 1))
