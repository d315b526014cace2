"""A minimal writer of 32-bit float TIFF images, in pure Python.

One image, one sample per pixel, uncompressed, little-endian, in strips; the pixel spacing goes into the
resolution tags (pixels per centimetre), so image tools show the real size.
"""

from __future__ import annotations

import math
import os
import struct
from typing import Union

import numpy as np

__all__ = ["float_tiff", "save_float_tiff"]

# Tag numbers and field types of the baseline TIFF layout.
_SHORT, _LONG, _RATIONAL, _ASCII = 3, 4, 5, 2
_TYPE_SIZE = {_SHORT: 2, _LONG: 4, _RATIONAL: 8, _ASCII: 1}
_UINT32_MAX = 2**32 - 1
# Rows per strip are chosen so that a strip holds about this many bytes.
_STRIP_BYTES = 65536


def _rational(value: float) -> tuple[int, int]:
    """value as a fraction of two unsigned 32-bit integers, to about six significant digits."""
    denominator = 1_000_000
    while denominator > 1 and value * denominator > _UINT32_MAX:
        denominator //= 10
    numerator = round(value * denominator)
    if not 0 < numerator <= _UINT32_MAX:
        raise ValueError(f"a resolution of {value} pixels per centimetre does not fit in a TIFF rational")
    return numerator, denominator


def float_tiff(image: np.ndarray, x_spacing_um: float, y_spacing_um: float, description: str = "") -> bytes:
    """The bytes of a TIFF file holding ``image`` (2-D) as 32-bit floats.

    ``x_spacing_um`` and ``y_spacing_um`` are the distances between the centres of neighbouring pixels
    along a row and along a column, in micrometres; ``description`` goes into ImageDescription (ASCII).
    """
    image = np.asarray(image)
    if image.ndim != 2 or image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"a TIFF image needs two non-empty dimensions, not the shape {image.shape}")
    for spacing in (x_spacing_um, y_spacing_um):
        if not (math.isfinite(spacing) and spacing > 0):
            raise ValueError(f"the pixel spacing must be positive and finite, not {spacing}")
    height, width = image.shape
    row_bytes = width * 4
    if height * row_bytes > _UINT32_MAX - 4096:
        raise ValueError("the image is too large for a TIFF file")
    pixels = np.ascontiguousarray(image, dtype="<f4").tobytes()
    rows_per_strip = max(1, _STRIP_BYTES // row_bytes)
    strips = (height + rows_per_strip - 1) // rows_per_strip
    counts = [min(rows_per_strip, height - s * rows_per_strip) * row_bytes for s in range(strips)]
    text = description.encode("ascii", errors="replace") + b"\0"

    # (tag, type, values); values of ASCII are bytes. Offsets of the strips are filled in below.
    entries = [
        (256, _LONG, [width]),
        (257, _LONG, [height]),
        (258, _SHORT, [32]),
        (259, _SHORT, [1]),  # no compression
        (262, _SHORT, [1]),  # min-is-black
        (270, _ASCII, text),
        (273, _LONG, [0] * strips),
        (277, _SHORT, [1]),
        (278, _LONG, [rows_per_strip]),
        (279, _LONG, counts),
        (282, _RATIONAL, list(_rational(1e4 / x_spacing_um))),
        (283, _RATIONAL, list(_rational(1e4 / y_spacing_um))),
        (284, _SHORT, [1]),  # one plane
        (296, _SHORT, [3]),  # centimetre
        (305, _ASCII, b"yoxa\0"),
        (339, _SHORT, [3]),  # IEEE floating point
    ]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    # Values longer than the four bytes of an entry follow the IFD, each on an even offset.
    extra_offset = ifd_offset + ifd_size
    placed = {}
    for tag, kind, values in entries:
        size = len(values) * _TYPE_SIZE[kind] // (2 if kind == _RATIONAL else 1)
        if size > 4:
            placed[tag] = extra_offset
            extra_offset += size + (size & 1)
    data_offset = extra_offset
    offsets = [data_offset + sum(counts[:s]) for s in range(strips)]
    entries[6] = (273, _LONG, offsets)

    out = bytearray(b"II*\0" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    extra = bytearray()
    for tag, kind, values in entries:
        if kind == _ASCII:
            raw, count = bytes(values), len(values)
        else:
            code = {_SHORT: "H", _LONG: "I", _RATIONAL: "I"}[kind]
            raw = struct.pack(f"<{len(values)}{code}", *values)
            count = len(values) // 2 if kind == _RATIONAL else len(values)
        if tag in placed:
            field = struct.pack("<I", placed[tag])
            extra += raw + (b"\0" if len(raw) & 1 else b"")
        else:
            field = raw.ljust(4, b"\0")
        out += struct.pack("<HHI", tag, kind, count) + field
    out += struct.pack("<I", 0)  # no further image
    out += extra
    assert len(out) == data_offset
    return bytes(out) + pixels


def save_float_tiff(path: Union[str, os.PathLike], image: np.ndarray, x_spacing_um: float,
                    y_spacing_um: float, description: str = "") -> None:
    """Writes ``float_tiff(...)`` to path under a temporary name, then renames."""
    from ._core import _write_bytes
    _write_bytes(path, ".tif", [float_tiff(image, x_spacing_um, y_spacing_um, description)])
