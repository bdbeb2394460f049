#!/usr/bin/python3
"""Writes the known-answer vectors of the end-to-end encryption formats to
tests/fixtures/e2e/vectors.json, made with python3-cryptography instead of our own code so that
test_e2e_crypto checks interoperability, not only round trips.

Run with Debian's interpreter, which has python3-cryptography installed:
    /usr/bin/python3 scripts/gen-crypto-fixtures.py
Every key and nonce is fixed (derived from labels), so the output is reproducible byte for byte.
"""

import base64
import hashlib
import json
import pathlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

KEY_WRAP_SALT = b"vorbel-kdf-r9x"
KDF_ITERATIONS = 100000
CHUNK_MAGIC = b"OSTRELV1"

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "e2e" / "vectors.json"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def fixed_bytes(label: str, size: int) -> bytes:
    """Deterministic stand-in for random bytes."""
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:size]


def seal(key: bytes, nonce: bytes, plaintext: bytes) -> bytes:
    return nonce + AESGCM(key).encrypt(nonce, plaintext, None)


def derive_kek(password: str) -> bytes:
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=KEY_WRAP_SALT,
                     iterations=KDF_ITERATIONS)
    return kdf.derive(password.encode("utf-8"))


def chunked(key: bytes, plaintext: bytes, chunk_data_size: int, label: str) -> bytes:
    out = CHUNK_MAGIC + struct.pack(">I", chunk_data_size)
    for index, offset in enumerate(range(0, len(plaintext), chunk_data_size)):
        nonce = fixed_bytes(f"{label} nonce {index}", 12)
        out += seal(key, nonce, plaintext[offset:offset + chunk_data_size])
    return out


def main() -> None:
    account_key = fixed_bytes("account key", 32)
    # Non-ASCII on purpose: the password must reach PBKDF2 as UTF-8.
    password = "fixture-mqtt-pässwörd-\U0001F511"
    kek = derive_kek(password)

    texts = [
        ("empty", ""),
        ("ascii", "plain clipboard text\nwith a second line"),
        ("non_ascii", "Grüße aus Zürich – 日本語 \U0001F389 and \U0001F600"),
    ]

    blob_plain = bytes(range(256)) + b"tail"
    chunk_data_size = 1024
    chunked_plain = fixed_bytes("chunked plaintext", 3 * chunk_data_size + 300)

    vectors = {
        "generator": "scripts/gen-crypto-fixtures.py (python3-cryptography); do not edit by hand",
        "account_key_b64": b64(account_key),
        "password": password,
        "kek_b64": b64(kek),
        "wrapped_key_b64": b64(seal(kek, fixed_bytes("wrap nonce", 12), account_key)),
        "texts": [
            {"name": name, "text": text,
             "enc_b64": b64(seal(account_key, fixed_bytes(f"text nonce {name}", 12),
                                 text.encode("utf-8")))}
            for name, text in texts
        ],
        "blob": {
            "plain_b64": b64(blob_plain),
            "enc_b64": b64(seal(account_key, fixed_bytes("blob nonce", 12), blob_plain)),
        },
        "chunked": {
            "chunk_data_size": chunk_data_size,
            "plain_b64": b64(chunked_plain),
            "payload_b64": b64(chunked(account_key, chunked_plain, chunk_data_size, "chunked")),
        },
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(vectors, indent=2, ensure_ascii=True) + "\n", encoding="ascii")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
