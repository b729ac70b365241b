#!/usr/bin/env python3
"""Writes the HEIF fixtures beside this script. Needs cjpeg, heif-enc, gcc
and libaom's headers (libaom-dev).

rotated-irot-exif6.heic is laid out as a phone stores a photo taken with the
camera turned: the coded picture is the scene turned a quarter anticlockwise,
an irot property of 3 (three quarter turns anticlockwise) turns it back, and
the EXIF block, copied from a JPEG, says orientation 6. The upright scene is
16 x 24: a red band along its top, a green band down its left side, the rest
grey. heif-enc copies the JPEG's EXIF but writes no irot, so the property is
added here.

layered-3res.avif holds one AV1 picture of 64 x 48 coded in three spatial
layers, at 16 x 12, 32 x 24 and 64 x 48, each predicted from the one below, as
layered AVIF files of the AV1 test suites are. libaom writes the layers; they
replace the coded data of a picture heif-enc made at the full size, and an
a1lx property gives the layers' sizes. The scene is a ramp of grey and colour.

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
    return add_property(heic, box(b"irot", bytes([angle])), True)


def add_property(heic, prop, essential):
    """heic with the property box prop associated with its primary item."""
    top = boxes(heic, 0, len(heic))
    meta = next(b for b in top if b[1] == b"meta")
    pitm = child(heic, meta, b"pitm", 4)
    primary = struct.unpack_from(">H", heic, pitm[0] + pitm[2] + 4)[0]
    iprp = child(heic, meta, b"iprp", 4)
    ipco = child(heic, iprp, b"ipco")
    ipma = child(heic, iprp, b"ipma")
    index = len(boxes(heic, ipco[0] + ipco[2], ipco[0] + ipco[3])) + 1
    new_ipco = heic[ipco[0] + 8:ipco[0] + ipco[3]] + prop
    flag = 0x80 if essential else 0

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
            assoc += ((flag << 8) | index).to_bytes(2, "big") if width == 2 else bytes([flag | index])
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


# One picture in three spatial layers, each a quarter of the next in area.
LAYERED_ENCODER = r"""
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <stdio.h>
int main(int argc, char** argv) {
  const int w = 64, h = 48, layers = 3;
  aom_codec_enc_cfg_t cfg;
  aom_codec_ctx_t c;
  if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_GOOD_QUALITY)) return 1;
  cfg.g_w = w, cfg.g_h = h, cfg.g_lag_in_frames = 0, cfg.rc_end_usage = AOM_Q;
  if (aom_codec_enc_init(&c, aom_codec_av1_cx(), &cfg, 0)) return 1;
  aom_codec_control(&c, AOME_SET_CQ_LEVEL, 30);
  aom_codec_control(&c, AOME_SET_NUMBER_SPATIAL_LAYERS, layers);
  aom_image_t img;
  aom_img_alloc(&img, AOM_IMG_FMT_I420, w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.planes[0][y * img.stride[0] + x] = (unsigned char)(x * 3 + y * 2);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) img.planes[p][y * img.stride[p] + x] = (unsigned char)(p == 1 ? 96 + 2 * x : 160 - 2 * y);
  FILE* out = fopen(argv[1], "wb");
  for (int l = 0; l < layers; ++l) {
    aom_scaling_mode_t m = {AOME_NORMAL, AOME_NORMAL};
    if (l == 0) m.h_scaling_mode = m.v_scaling_mode = AOME_ONEFOUR;
    if (l == 1) m.h_scaling_mode = m.v_scaling_mode = AOME_ONETWO;
    aom_codec_control(&c, AOME_SET_SPATIAL_LAYER_ID, l);
    aom_codec_control(&c, AOME_SET_SCALEMODE, &m);
    if (aom_codec_encode(&c, &img, 0, 1, l == 0 ? AOM_EFLAG_FORCE_KF : 0)) return 1;
    aom_codec_iter_t it = NULL;
    const aom_codec_cx_pkt_t* pkt;
    while ((pkt = aom_codec_get_cx_data(&c, &it)))
      if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) fwrite(pkt->data.frame.buf, 1, pkt->data.frame.sz, out);
    fprintf(stderr, "%ld\n", ftell(out));
  }
  return fclose(out) != 0;
}
"""


def obus(data):
    """(type, start, end) of the OBUs of a low-overhead AV1 stream."""
    out, at = [], 0
    while at < len(data):
        kind, extension = (data[at] >> 3) & 15, (data[at] >> 2) & 1
        pos, size, shift = at + 1 + extension, 0, 0
        while True:
            byte = data[pos]
            pos += 1
            size |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        out.append((kind, at, pos + size))
        at = pos + size
    return out


def replace_coded_data(avif, coded):
    """avif, whose only coded data is the mdat at its end, holding coded instead."""
    top = boxes(avif, 0, len(avif))
    meta = next(b for b in top if b[1] == b"meta")
    mdat = next(b for b in top if b[1] == b"mdat")
    assert mdat[0] + mdat[3] == len(avif)
    iloc = child(avif, meta, b"iloc", 4)
    b = bytearray(avif)
    at = iloc[0] + 8
    version = b[at]
    offset_size, length_size = b[at + 4] >> 4, b[at + 4] & 15
    base_size, index_size = b[at + 5] >> 4, (b[at + 5] & 15 if version in (1, 2) else 0)
    assert version < 2 and offset_size == 4 and length_size == 4
    count = struct.unpack_from(">H", b, at + 6)[0]
    at += 8
    assert count == 1
    at += 2 + (2 if version == 1 else 0) + 2
    if base_size:
        b[at:at + base_size] = bytes(base_size)
        at += base_size
    assert struct.unpack_from(">H", b, at)[0] == 1
    at += 2 + index_size
    struct.pack_into(">II", b, at, mdat[0] + 8, len(coded))
    return bytes(b[:mdat[0]]) + box(b"mdat", coded)


def layered_avif(tmp):
    source, program = os.path.join(tmp, "layered.c"), os.path.join(tmp, "layered")
    with open(source, "w") as f:
        f.write(LAYERED_ENCODER)
    subprocess.run(["gcc", "-O1", "-o", program, source, "-laom"], check=True)
    stream = os.path.join(tmp, "layers.obu")
    ends = subprocess.run([program, stream], check=True, stderr=subprocess.PIPE).stderr.split()
    with open(stream, "rb") as f:
        data = f.read()
    # An item holds no temporal delimiters.
    kept = [(s, e) for kind, s, e in obus(data) if kind != 2]
    coded = b"".join(data[s:e] for s, e in kept)
    layer_bytes = [sum(e - s for s, e in kept if s < int(end) and (i == 0 or s >= int(ends[i - 1])))
                   for i, end in enumerate(ends)]
    ppm = os.path.join(tmp, "full.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n64 48\n255\n" + bytes(64 * 48 * 3))
    jpg = os.path.join(tmp, "full.jpg")
    with open(jpg, "wb") as f:
        subprocess.run(["cjpeg", ppm], check=True, stdout=f)
    avif = os.path.join(tmp, "full.avif")
    subprocess.run(["heif-enc", "-A", "-q", "50", jpg, "-o", avif], check=True, stdout=subprocess.DEVNULL)
    with open(avif, "rb") as f:
        data = replace_coded_data(f.read(), coded)
    # The first three layers' sizes in bytes, 16 bits each.
    a1lx = box(b"a1lx", bytes([0]) + struct.pack(">HHH", *layer_bytes[:2], 0))
    return add_property(data, a1lx, False)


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
        layered = layered_avif(tmp)
    with open(os.path.join(HERE, "rotated-irot-exif6.heic"), "wb") as f:
        f.write(data)
    with open(os.path.join(HERE, "layered-3res.avif"), "wb") as f:
        f.write(layered)


if __name__ == "__main__":
    main()
