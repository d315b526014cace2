"""Processed lines (one per layer and frame) and batches (2-D height and intensity images) of a sensor."""

from __future__ import annotations

import ctypes
import os
import time
from dataclasses import dataclass
from typing import Iterable, Iterator, Optional, Union

import numpy as np

from . import _native
from ._core import Sensor, _check, _Stream, _write_bytes
from ._tiff import float_tiff

__all__ = ["HEADER_DTYPE", "Line", "Lines", "LineStream", "Batch", "BatchStream"]

# HEADER as the library hands it over (natural alignment, 40 bytes). ``frequency`` holds the raw sensor
# timestamp instead when frequency_calculation is off.
HEADER_DTYPE = np.dtype([("flags", "<u8"), ("queueBacklog", "<i4"), ("frequency", "<f8"),
                         ("frameNumber", "<u4"), ("headerBits", "u1"), ("durationUs", "<f4"),
                         ("encoder", "<i4")], align=True)
assert HEADER_DTYPE.itemsize == ctypes.sizeof(_native.HEADER)
_HEADER_SIZE = HEADER_DTYPE.itemsize
# Heights above this carry no surface.
_MISSING_ABOVE = 9999998.0
_LAYERS = 10


def _layers(layers: Union[int, Iterable[int]]) -> tuple[int, ...]:
    chosen = (layers,) if isinstance(layers, int) else tuple(sorted(set(int(l) for l in layers)))
    if not chosen:
        raise ValueError("at least one layer")
    return chosen


def _mask_missing(z: np.ndarray, intensity: np.ndarray) -> None:
    """Columns without a surface become NaN in both arrays (the library marks them with 9999999)."""
    missing = ~(z <= _MISSING_ABOVE)
    z[missing] = np.nan
    intensity[missing] = np.nan


def _floats(raw: bytes) -> np.ndarray:
    return np.frombuffer(raw, dtype="<f4").copy()


@dataclass
class Line:
    """One layer of one processed line.

    ``z`` and ``intensity`` are float32 arrays, one value per column, NaN where the layer has no surface;
    column c lies at ``c * step`` across the line. ``header`` is the frame's header (a record of
    HEADER_DTYPE: ``header["frameNumber"]``, ``header["encoder"]``...).
    """

    sensor: str
    layer: int
    step: float
    z: np.ndarray
    intensity: np.ndarray
    header: np.void

    @property
    def number(self) -> int:
        """The frame number."""
        return int(self.header["frameNumber"])


class LineStream(_Stream):
    """Lines of the chosen layers of one sensor while it grabs, as an iterator of Line.

    The library calls back on its own thread once per layer and frame, in frame order and, within a
    frame, in layer order; the callback only copies the heights, intensities and header into a bounded
    queue. When the queue is full the newest line is dropped and counted in ``dropped``.
    Use it as a context manager; leaving it stops grabbing and removes the callbacks.
    """

    def __init__(self, sensor: Sensor, layers: Union[int, Iterable[int]] = 0, queue_size: int = 256) -> None:
        super().__init__(sensor, queue_size)
        self.layers = _layers(layers)
        self._registered: list[int] = []
        self._callback = _native.LineCallback(self._on_line)

    def _on_line(self, camera, layer, z, intensity, length, step, header) -> None:
        n = length * 4 if length > 0 and z and intensity else 0
        self._offer(lambda: (layer, step,
                             ctypes.string_at(header, _HEADER_SIZE) if header else bytes(_HEADER_SIZE),
                             ctypes.string_at(z, n), ctypes.string_at(intensity, n)))

    def _register(self) -> None:
        lib = _native.library()
        for layer in self.layers:
            _check(lib._SetLineCallback(self.sensor._id, layer, self._callback),
                   f"{self.sensor.id}: set the line callback of layer {layer}")
            self._registered.append(layer)

    def _unregister(self) -> None:
        lib = _native.library()
        for layer in self._registered:
            lib._SetLineCallback(self.sensor._id, layer, _native.LineCallback())
        self._registered.clear()

    def start(self) -> "LineStream":
        return super().start()

    def get(self, timeout: Optional[float] = None) -> Optional[Line]:
        """The next line; None when the stream is closed and empty, or nothing came within timeout."""
        item = self._next(timeout)
        if item is None:
            return None
        layer, step, header, z, intensity = item
        line = Line(self.sensor.id, layer, step, _floats(z), _floats(intensity),
                    np.frombuffer(header, dtype=HEADER_DTYPE)[0])
        _mask_missing(line.z, line.intensity)
        return line

    def __iter__(self) -> Iterator[Line]:
        return super().__iter__()

    def __enter__(self) -> "LineStream":
        return self.start()


@dataclass
class Lines:
    """The lines of several frames of one sensor, every frame with all the chosen layers.

    ``z`` and ``intensity`` are float32 arrays of shape (frames, layers, width), NaN where a layer has no
    surface; ``layers`` names the layer of each second index; column c lies at ``c * step`` across the
    line. ``frame`` holds the frame numbers, ``headers`` the frames' headers (HEADER_DTYPE). ``frames``
    counts the frames received whole, ``dropped`` the lines lost because the reader was behind. ``unit``
    is ``"micrometre"`` or ``"pixel"`` (lateral and height alike) or names both.
    """

    sensor: str
    unit: str
    layers: tuple[int, ...]
    step: float
    z: np.ndarray
    intensity: np.ndarray
    headers: np.ndarray
    dropped: int = 0

    @property
    def frame(self) -> np.ndarray:
        return self.headers["frameNumber"]

    @property
    def frames(self) -> int:
        return len(self.headers)

    @property
    def width(self) -> int:
        return self.z.shape[2]

    def layer(self, layer: int) -> tuple[np.ndarray, np.ndarray]:
        """Heights and intensities of one layer: two (frames, width) arrays."""
        i = self.layers.index(layer)
        return self.z[:, i, :], self.intensity[:, i, :]

    def save_pcd(self, path: Union[str, os.PathLike]) -> None:
        """Writes the lines as an organized binary PCD file (version 0.7) of width x (frames x layers).

        Row r holds layer ``layers[r % len(layers)]`` of frame ``r // len(layers)``. Fields: x (column times
        step), y (the frame number counted from the first frame, named in the header), z, intensity, and
        the layer as a byte. Columns without a surface are NaN in x, y, z and intensity, as organized
        clouds mark missing points. Unit and sensor id are in the header comments; written under a
        temporary name and renamed.
        """
        frames, layers, width = self.z.shape
        body = np.zeros((frames, layers, width), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                                        ("intensity", "<f4"), ("layer", "u1")])
        first = int(self.frame[0]) if frames else 0
        body["x"] = (np.arange(width) * self.step).astype(np.float32)
        body["y"] = (self.frame.astype(np.int64) - first).astype(np.float32)[:, None, None]
        body["z"] = self.z
        body["intensity"] = self.intensity
        body["layer"] = np.array(self.layers, dtype=np.uint8)[None, :, None]
        missing = np.isnan(self.z)
        body["x"][missing] = np.nan
        body["y"][missing] = np.nan
        header = ("# .PCD v0.7 - Point Cloud Data file format\n"
                  f"# unit {self.unit}\n# sensor {self.sensor}\n# first_frame {first}\n"
                  "VERSION 0.7\nFIELDS x y z intensity layer\nSIZE 4 4 4 4 1\nTYPE F F F F U\n"
                  "COUNT 1 1 1 1 1\n"
                  f"WIDTH {width}\nHEIGHT {frames * layers}\nVIEWPOINT 0 0 0 1 0 0 0\n"
                  f"POINTS {width * frames * layers}\nDATA binary\n")
        _write_bytes(path, ".pcd", [header.encode("ascii"), body.tobytes()])


def collect_lines(sensor: Sensor, seconds: float, frames: Optional[int], layers, queue_size: int) -> Lines:
    chosen = _layers(layers)
    unit = sensor._unit()
    heights, intensities, headers = [], [], []
    pending: dict[int, Line] = {}
    pending_number: Optional[int] = None
    width, step = None, None

    def finish() -> None:
        nonlocal width, step
        lines = [pending[l] for l in chosen]
        if width is None:
            width, step = len(lines[0].z), lines[0].step
        if any(len(line.z) != width for line in lines):
            raise RuntimeError(f"{sensor.id}: the line width changed while grabbing")
        heights.append(np.stack([line.z for line in lines]))
        intensities.append(np.stack([line.intensity for line in lines]))
        headers.append(lines[0].header)

    deadline = time.monotonic() + seconds
    with LineStream(sensor, chosen, queue_size) as stream:
        while frames is None or len(headers) < frames:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            line = stream.get(timeout=remaining)
            if line is None:
                break
            if line.number != pending_number:
                # The lines of a frame come together: a frame left incomplete lost a line.
                pending.clear()
                pending_number = line.number
            pending[line.layer] = line
            if len(pending) == len(chosen):
                finish()
                pending.clear()
    w = width or 0
    return Lines(sensor.id, unit, chosen, step or 0.0,
                 np.stack(heights) if heights else np.empty((0, len(chosen), w), np.float32),
                 np.stack(intensities) if intensities else np.empty((0, len(chosen), w), np.float32),
                 np.array(headers, dtype=HEADER_DTYPE), stream.dropped)


@dataclass
class Batch:
    """A batch of one layer: consecutive lines as 2-D images.

    ``z`` and ``intensity`` are float32 arrays of shape (rows, width), NaN where there is no surface;
    row r holds the line of frame ``base + r`` (``headers[r]``; a frame the sensor lost leaves its row
    empty with a zero header). ``step`` is the spacing of the columns; ``row_spacing`` that of the rows,
    from the encoder travel between the first and the last filled row times ``encoder_pulse_width``
    (``step`` when the encoder did not move). A batch cut short by ``batch_timeout`` has fewer rows.
    """

    sensor: str
    unit: str
    layer: int
    step: float
    row_spacing: float
    z: np.ndarray
    intensity: np.ndarray
    headers: np.ndarray

    @property
    def base(self) -> int:
        """The frame number of row 0."""
        return int(self.headers["frameNumber"][0]) if len(self.headers) else 0

    @property
    def filled(self) -> np.ndarray:
        """Per row, whether a line arrived for it."""
        rows = np.arange(len(self.headers), dtype=np.uint32)
        return self.headers["frameNumber"] == (np.uint32(self.base) + rows)

    def save_tiff(self, path: Union[str, os.PathLike], intensity: bool = False) -> None:
        """Writes the heights (or the intensities) as a 32-bit float TIFF image, NaN where there is no
        surface, with the column and row spacing in the resolution tags (pixels per centimetre). The
        unit, sensor, layer and first frame are in ImageDescription. Written under a temporary name."""
        description = (f"{'intensity' if intensity else 'height'}; unit {self.unit}; sensor {self.sensor}; "
                       f"layer {self.layer}; first_frame {self.base}")
        data = float_tiff(self.intensity if intensity else self.z, self.step, self.row_spacing, description)
        _write_bytes(path, ".tif", [data])


def _row_spacing(step: float, headers: np.ndarray, pulse: float) -> float:
    numbers = headers["frameNumber"]
    rows = np.arange(len(headers), dtype=np.uint32)
    filled = np.nonzero(numbers == (numbers[0] + rows))[0] if len(headers) else []
    last = int(filled[-1]) if len(filled) else 0
    if last > 0 and pulse > 0:
        travel = (int(headers["encoder"][last]) - int(headers["encoder"][0])) / last
        if travel != 0:
            return abs(travel) * pulse
    return step


class BatchStream(_Stream):
    """Batches of the chosen layers of one sensor while it grabs, as an iterator of Batch.

    Sets ``batch_length`` (lines per batch) first; the library then calls back on its own thread with
    each full batch, once per layer. The callback only copies the images and headers into a bounded
    queue; when the queue is full the newest batch is dropped and counted in ``dropped``.
    Use it as a context manager; leaving it stops grabbing and removes the callbacks.
    """

    def __init__(self, sensor: Sensor, length: int, layers: Union[int, Iterable[int]] = 0,
                 queue_size: int = 16) -> None:
        super().__init__(sensor, queue_size)
        self.length = length
        self.layers = _layers(layers)
        self._registered: list[int] = []
        self._callback = _native.BatchCallback(self._on_batch)
        self._unit = "pixel"
        self._pulse = 0.0

    def _on_batch(self, camera, layer, z, intensity, width, height, step, headers) -> None:
        n = width * height * 4 if width > 0 and height > 0 and z and intensity and headers else 0
        self._offer(lambda: (layer, step, width if n else 0, height if n else 0,
                             ctypes.string_at(z, n), ctypes.string_at(intensity, n),
                             ctypes.string_at(headers, height * _HEADER_SIZE if n else 0)))

    def _register(self) -> None:
        self.sensor.set("batch_length", self.length)
        self._unit = self.sensor._unit()
        lib = _native.library()
        # encoder_pulse_width is held as a double: read in full, not through the float get.
        pulse = ctypes.c_double()
        if lib._GetDoubleParameter(self.sensor._id, b"encoder_pulse_width", ctypes.byref(pulse)) == 0:
            self._pulse = pulse.value
        for layer in self.layers:
            _check(lib._SetBatchCallback(self.sensor._id, layer, self._callback),
                   f"{self.sensor.id}: set the batch callback of layer {layer}")
            self._registered.append(layer)

    def _unregister(self) -> None:
        lib = _native.library()
        for layer in self._registered:
            lib._SetBatchCallback(self.sensor._id, layer, _native.BatchCallback())
        self._registered.clear()

    def start(self) -> "BatchStream":
        return super().start()

    def get(self, timeout: Optional[float] = None) -> Optional[Batch]:
        """The next batch; None when the stream is closed and empty, or nothing came within timeout."""
        item = self._next(timeout)
        if item is None:
            return None
        layer, step, width, height, z, intensity, headers = item
        heights = _floats(z).reshape(height, width)
        intensities = _floats(intensity).reshape(height, width)
        _mask_missing(heights, intensities)
        records = np.frombuffer(headers, dtype=HEADER_DTYPE).copy()
        return Batch(self.sensor.id, self._unit, layer, step, _row_spacing(step, records, self._pulse),
                     heights, intensities, records)

    def __iter__(self) -> Iterator[Batch]:
        return super().__iter__()

    def __enter__(self) -> "BatchStream":
        return self.start()


def collect_batches(sensor: Sensor, length: int, seconds: float, count: Optional[int], layers,
                    queue_size: int) -> list[Batch]:
    batches: list[Batch] = []
    deadline = time.monotonic() + seconds
    chosen = _layers(layers)
    with BatchStream(sensor, length, chosen, queue_size) as stream:
        while count is None or len(batches) < count * len(chosen):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            batch = stream.get(timeout=remaining)
            if batch is None:
                break
            batches.append(batch)
    return batches
