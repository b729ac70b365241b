#!/usr/bin/env python3
"""Writes the HEIF fixtures beside this script. Needs cjpeg and heif-enc.

rotated-irot-exif6.heic is laid out as a phone stores a photo taken with the
camera turned: the coded picture is the scene turned a quarter anticlockwise,
an irot property of 3 (three quarter turns anticlockwise) turns it back, and
the EXIF block, copied from a JPEG, says orientation 6. The upright scene is
16 x 24: a red band along its top, a green band down its left side, the rest
grey. heif-enc copies the JPEG's EXIF but writes no irot, so the property is
added here.

The output depends on the encoder's build; run again only to change a fixture
and commit the result.
"""

import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def boxes(data, start, end):
    """(offset, kind, header length, size) of the boxes in data[start:end]."""
    out, at = [], start
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        head = 8
        if size == 1:
            size, head = struct.unpack_from(">Q", data, at + 8)[0], 16
        elif size == 0:
            size = end - at
        out.append((at, kind, head, size))
        at += size
    return out


def child(data, parent, kind, skip=0):
    at, _, head, size = parent
    for b in boxes(data, at + head + skip, at + size):
        if b[1] == kind:
            return b
    raise KeyError(kind)


def shift_iloc(body, delta):
    """The iloc body (after version and flags) with every file offset moved by delta."""
    b = bytearray(body)
    version = b[0]
    offset_size, length_size = b[4] >> 4, b[4] & 15
    base_size, index_size = b[5] >> 4, (b[5] & 15 if version in (1, 2) else 0)
    at = 6
    count_size = 2 if version < 2 else 4
    count = int.from_bytes(b[at:at + count_size], "big")
    at += count_size

    def move(pos, n):
        if n:
            v = int.from_bytes(b[pos:pos + n], "big") + delta
            b[pos:pos + n] = v.to_bytes(n, "big")

    for _ in range(count):
        at += 2 if version < 2 else 4
        method = 0
        if version in (1, 2):
            method = int.from_bytes(b[at:at + 2], "big") & 15
            at += 2
        at += 2  # data reference index
        base_at = at
        at += base_size
        extents = int.from_bytes(b[at:at + 2], "big")
        at += 2
        if method == 0 and base_size:
            move(base_at, base_size)
        for _ in range(extents):
            at += index_size
            if method == 0 and not base_size:
                move(at, offset_size)
            at += offset_size + length_size
    return bytes(b)


def add_irot(heic, angle):
    top = boxes(heic, 0, len(heic))
    meta = next(b for b in top if b[1] == b"meta")
    pitm = child(heic, meta, b"pitm", 4)
    primary = struct.unpack_from(">H", heic, pitm[0] + pitm[2] + 4)[0]
    iprp = child(heic, meta, b"iprp", 4)
    ipco = child(heic, iprp, b"ipco")
    ipma = child(heic, iprp, b"ipma")
    index = len(boxes(heic, ipco[0] + ipco[2], ipco[0] + ipco[3])) + 1
    new_ipco = heic[ipco[0] + 8:ipco[0] + ipco[3]] + box(b"irot", bytes([angle]))

    # ipma: the primary item gets one more essential association.
    p = heic[ipma[0] + 8:ipma[0] + ipma[3]]
    version, flags = p[0], int.from_bytes(p[1:4], "big")
    out = bytearray(p[:8])
    at = 8
    for _ in range(struct.unpack_from(">I", p, 4)[0]):
        id_size = 2 if version < 1 else 4
        item = int.from_bytes(p[at:at + id_size], "big")
        n = p[at + id_size]
        width = 2 if flags & 1 else 1
        assoc = p[at + id_size + 1:at + id_size + 1 + n * width]
        if item == primary:
            assoc += (0x8000 | index).to_bytes(2, "big") if width == 2 else bytes([0x80 | index])
            n += 1
        out += p[at:at + id_size] + bytes([n]) + assoc
        at += id_size + 1 + len(assoc) - (width if item == primary else 0)
    new_iprp = b""
    for b in boxes(heic, iprp[0] + 8, iprp[0] + iprp[3]):
        if b[1] == b"ipco":
            new_iprp += box(b"ipco", new_ipco)
        elif b[1] == b"ipma":
            new_iprp += box(b"ipma", bytes(out))
        else:
            new_iprp += heic[b[0]:b[0] + b[3]]
    parts = []
    for b in boxes(heic, meta[0] + 12, meta[0] + meta[3]):
        parts.append((b[1], heic[b[0]:b[0] + b[3]] if b[1] != b"iprp" else box(b"iprp", new_iprp)))
    delta = 12 + sum(len(v) for _, v in parts) - meta[3]
    body = heic[meta[0] + 8:meta[0] + 12]
    for kind, v in parts:
        body += box(b"iloc", shift_iloc(v[8:], delta)) if kind == b"iloc" else v
    new_meta = box(b"meta", body)
    return heic[:meta[0]] + new_meta + heic[meta[0] + meta[3]:]


def exif_jpeg(jpeg, orientation):
    tiff = b"MM\0\x2a" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 274, 3, 1, orientation, 0) + b"\0\0\0\0"
    body = b"Exif\0\0" + tiff
    at = 4 + struct.unpack_from(">H", jpeg, 4)[0] if jpeg[2:4] == b"\xff\xe0" else 2
    return jpeg[:at] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[at:]


def upright(x, y):
    if y < 5:
        return (240, 16, 16)
    if x < 5:
        return (16, 240, 16)
    return (128, 128, 128)


def main():
    w, h = 16, 24
    # Stored = upright turned a quarter anticlockwise: stored (sx, sy) shows
    # upright (w - 1 - sy, sx).
    sw, sh = h, w
    ppm = b"P6\n%d %d\n255\n" % (sw, sh) + b"".join(
        bytes(upright(w - 1 - sy, sx)) for sy in range(sh) for sx in range(sw))
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "stored.ppm")
        with open(src, "wb") as f:
            f.write(ppm)
        jpeg = subprocess.run(["cjpeg", "-quality", "95", src], check=True, stdout=subprocess.PIPE).stdout
        jpg = os.path.join(tmp, "stored.jpg")
        with open(jpg, "wb") as f:
            f.write(exif_jpeg(jpeg, 6))
        heic = os.path.join(tmp, "stored.heic")
        subprocess.run(["heif-enc", "-q", "90", jpg, "-o", heic], check=True, stdout=subprocess.DEVNULL)
        with open(heic, "rb") as f:
            data = add_irot(f.read(), 3)
    with open(os.path.join(HERE, "rotated-irot-exif6.heic"), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
