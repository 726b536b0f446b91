"""The decoder against an independent implementation of the same rule:
Python's bytes.decode("utf-8", "ignore"), which follows RFC 3629 and drops
a broken sequence without the byte that broke it. Both get the same
inputs and must give the same text:

- every string of one and of two bytes;
- every three-byte string whose first byte is 0xC0 or above;
- a seeded random set biased toward the bytes where decoders go wrong.

VNC_UTF8_FILTER names the filter, VNC_LAUNCHER what runs it (the Wine
loader, for a cross-built one).
"""
import os
import random
import struct
import subprocess
import tempfile

# Lead bytes with narrowed second-byte ranges, bytes that never appear,
# continuation bytes, and ASCII to follow a truncated sequence.
HARD = ([0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
         0xF0, 0xF1, 0xF3, 0xF4] + list(range(0xF5, 0x100)) +
        [0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF] + [0x00, 0x41, 0x7F])


def inputs(seed):
    yield from (bytes([a]) for a in range(256))
    yield from (bytes([a, b]) for a in range(256) for b in range(256))
    yield from (bytes([a, b, c]) for a in range(0xC0, 0x100)
                for b in range(256) for c in range(256))
    rng = random.Random(seed)
    for _ in range(300_000):
        n = rng.randint(1, 12)
        yield bytes(rng.choice(HARD) if rng.random() < 0.7 else rng.randrange(256)
                    for _ in range(n))
    for _ in range(2_000):
        # Longer runs of well-formed text with damage here and there.
        text = "".join(chr(rng.choice([rng.randrange(0x20, 0x7F),
                                       rng.randrange(0x80, 0x800),
                                       rng.randrange(0x800, 0xD800),
                                       rng.randrange(0xE000, 0x10000),
                                       rng.randrange(0x10000, 0x110000)]))
                       for _ in range(rng.randint(1, 200)))
        raw = bytearray(text.encode())
        for _ in range(rng.randint(0, 4)):
            if not raw:
                break
            i = rng.randrange(len(raw))
            if rng.random() < 0.5:
                del raw[i]
            else:
                raw[i] = rng.choice(HARD)
        yield bytes(raw)


def test_the_decoder_agrees_with_pythons():
    """VNC_UTF8_FILTER names the filter; VNC_LAUNCHER, what runs it (the
    Wine loader, for the cross-built one)."""
    filt = os.environ.get("VNC_UTF8_FILTER")
    assert filt, "VNC_UTF8_FILTER is not set (run this suite through ctest)"
    launcher = [os.environ["VNC_LAUNCHER"]] if os.environ.get("VNC_LAUNCHER") else []
    seed = int(os.environ.get("VNC_UTF8_SEED", "20261220"))
    cases = list(inputs(seed))
    with tempfile.TemporaryFile() as feed, tempfile.TemporaryFile() as got:
        feed.write(b"".join(struct.pack("<I", len(c)) + c for c in cases))
        feed.seek(0)
        subprocess.run(launcher + [filt], stdin=feed, stdout=got, check=True)
        got.seek(0)
        out = got.read()
    pos = 0
    for case in cases:
        (n,) = struct.unpack_from("<I", out, pos)
        ours = out[pos + 4:pos + 4 + n]
        pos += 4 + n
        theirs = case.decode("utf-8", "ignore").encode("utf-8")
        assert ours == theirs, f"input {case.hex(' ')}: ours {ours.hex(' ')}, Python's {theirs.hex(' ')}"
    assert pos == len(out), "the filter wrote more records than it was given"
    print(f"{len(cases)} inputs decoded identically (seed {seed})")
