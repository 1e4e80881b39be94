#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ from tests/fixtures and a
few hand-made frames. Seeds are named seed-*; regression cases that a fuzzer
found are kept beside them as crash-* or slow-* and are never rewritten here.
Run again after the fixtures change."""

import base64
import hashlib
import json
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
KEYS = ROOT / "tests/fixtures/keys"
PEM = ROOT / "tests/fixtures/pem"
CORPUS = ROOT / "fuzz/corpus"
PASSPHRASE = b"correct horse"


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def frame(message):
    return string(message)


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("seed-" + name)).write_bytes(data)


def clear_seeds(target):
    folder = CORPUS / target
    if folder.exists():
        for old in folder.glob("seed-*"):
            old.unlink()


def key_texts():
    for path in sorted(KEYS.iterdir()):
        if path.suffix in (".pub", ".fingerprint"):
            continue
        yield path.name, path.read_bytes()
    for path in sorted(PEM.glob("*.pem")):
        yield path.name, path.read_bytes()


def blob_of(pub_file):
    return base64.b64decode(pub_file.read_text().split()[1])


def der_of(pem_text):
    lines = [l for l in pem_text.decode().splitlines() if l and not l.startswith("-----") and ":" not in l]
    return base64.b64decode("".join(lines))


def main():
    targets = ["private_key_fuzz", "openssh_key_fuzz", "openssh_container_fuzz", "pem_text_fuzz", "strict_pem_fuzz", "der_keys_fuzz",
               "agent_connection_fuzz", "sign_request_fuzz", "command_args_fuzz", "ssh_text_fuzz"]
    for target in targets:
        clear_seeds(target)

    for name, text in key_texts():
        encrypted = b"-enc" in name.encode()
        if name.startswith("openssh-"):
            write("openssh_key_fuzz", name, text + (b"\0" + PASSPHRASE if encrypted else b""))
            if encrypted:
                write("openssh_key_fuzz", name + "-wrong", text + b"\0wrong")
            passphrase = PASSPHRASE if encrypted else b""
            write("openssh_container_fuzz", name, bytes([len(passphrase)]) + passphrase + der_of(text))
        write("private_key_fuzz", name, text + (b"\0" + PASSPHRASE if encrypted else b""))
        if text.startswith(b"-----BEGIN") and not name.startswith("openssh-"):
            write("pem_text_fuzz", name, text)
            write("strict_pem_fuzz", name, text)
            write("strict_pem_fuzz", name + "-crlf", text.replace(b"\n", b"\r\n"))
            write("der_keys_fuzz", name, der_of(text))
    # The edge cases of the lenient reader, as texts.
    for i, text in enumerate([b"-----BEGIN X-----\nAAAA\nBBBB\n-----END X-----\n", b"QR==", b"QQ==QQ==",
                              b"  QUFB\n\tQkJC\n", b"----\nAAAA\n", b"a:b\nAAAA"]):
        write("pem_text_fuzz", "edge-%d" % i, text)
    write("strict_pem_fuzz", "empty-body", b"-----BEGIN X-----\n-----END X-----\n")

    # One key of each type in the fuzz agent's store, in its order.
    blobs = [blob_of(KEYS / f) for f in ("openssh-ed25519.pub", "openssh-ecdsa256.pub",
                                         "openssh-ecdsa384.pub", "openssh-ecdsa521.pub",
                                         "openssh-rsa2048.pub")]
    identities = b"\x0b"
    frames = [frame(identities), frame(identities + b"trailing"), frame(b"\x11"), frame(b"\x1b" + string(b"session-bind@openssh.com"))]
    for i, blob in enumerate(blobs):
        for flags in (0, 2, 4, 6):
            body = string(blob) + string(b"data to sign") + u32(flags)
            write("sign_request_fuzz", "key%d-flags%d" % (i, flags), body)
            frames.append(frame(b"\x0d" + body))
        body = string(blob) + string(b"")
        write("sign_request_fuzz", "key%d-noflags" % i, body)
        frames.append(frame(b"\x0d" + body))
    write("sign_request_fuzz", "unknown-key", string(b"ssh-ed25519") + string(b"x") + u32(0))
    write("sign_request_fuzz", "short", u32(100) + b"abc")
    for i, f in enumerate(frames):
        write("agent_connection_fuzz", "frame-%02d" % i, f)
    write("agent_connection_fuzz", "all-frames", b"".join(frames))
    write("agent_connection_fuzz", "zero-length", u32(0) + frame(identities))
    write("agent_connection_fuzz", "too-long", u32(262145) + b"\x0b")
    write("agent_connection_fuzz", "cut-body", u32(10) + b"\x0b")
    write("agent_connection_fuzz", "cut-length", b"\x00\x00")

    args = [
        {"keys": []},
        {"keys": [{"id": "a", "name": "n", "private_key": "k", "passphrase": "p", "confirm": True}]},
        {"keys": [["a", "n", "k"], ["a", "n", "k", None], ["a", "n", "k", "p", False]]},
        {"keys": [{"id": "a", "name": "n", "private_key": "k", "confirm": None}]},
        {"keys": [{"id": "a", "name": "n", "private_key": "k", "comment": "x"}]},
        {"keys": [["a"]]},
        {"enabled": True},
        {"config": "Host x\n", "publicKeys": [{"alias": "x", "public_key": "ssh-ed25519 AAAA"}], "knownHosts": None},
        {"config": "", "publicKeys": [["x", "y"]], "knownHosts": "h ssh-ed25519 AAAA\n"},
        {"alias": "web-1"},
        {},
    ]
    for i, a in enumerate(args):
        write("command_args_fuzz", "args-%02d" % i, json.dumps(a).encode())
    write("command_args_fuzz", "duplicate-field", b'{"keys":[{"id":"a","id":"b","name":"n","private_key":"k"}]}')
    write("command_args_fuzz", "escapes", b'{"keys":[{"id":"\\u00e9","name":"\\ud83d\\ude00","private_key":"a\\nb"}]}')
    write("command_args_fuzz", "not-json", b'{"keys":[')
    write("command_args_fuzz", "deep-arrays", b'{"keys":' + b'[' * 100000)
    write("command_args_fuzz", "deep-objects", b'{"alias":"w","x":' + b'{"a":' * 1000 + b'1' + b'}' * 1001)

    for i, text in enumerate([b"web-1", b"a.b", b"_x", b"-x", b"", b"a b", b"x" * 65,
                              b"Include ~/.ssh/tarnwick_config\n",
                              b"  INCLUDE   /home/u/.ssh/tarnwick_config\r\n",
                              b"# Include ~/.ssh/tarnwick_config\n",
                              b"host ssh-ed25519 AAAA\n\n   other ssh-rsa BBBB   \n",
                              b"@revoked host ssh-ed25519 AAAA\n", b"host ssh-ed25519 AAAA comment\n",
                              b"# two fields\n", "h\u3000ssh-ed25519\u00a0AAAA\n".encode()]):
        write("ssh_text_fuzz", "text-%02d" % i, text)

    for target in targets:
        count = len(list((CORPUS / target).glob("seed-*")))
        digest = hashlib.sha256(b"".join(p.read_bytes() for p in sorted((CORPUS / target).glob("seed-*"))))
        print("%-24s %3d seeds  %s" % (target, count, digest.hexdigest()[:12]))


if __name__ == "__main__":
    main()
