"""The library, its sensors, their parameters and their frames."""

from __future__ import annotations

import atexit
import ctypes
import numbers
import os
import queue
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterable, Iterator, Optional, Union

import numpy as np

from . import _native

if TYPE_CHECKING:
    from ._lines import Batch, BatchStream, Lines, LineStream

__all__ = ["YoxaError", "status_name", "statuses", "Parameter", "parameters", "Frame", "Points",
           "FrameStream", "Sensor", "Library", "open"]

# A point as the library hands it over: x, z, intensity and a 32-bit extra word. The peaks callback
# stores x as an int32 column in the same place.
_POINT_DTYPE = np.dtype([("x", "<f4"), ("z", "<f4"), ("intensity", "<f4"), ("extra", "<u4")])
_PEAK_DTYPE = np.dtype([("x", "<i4"), ("z", "<f4"), ("intensity", "<f4"), ("extra", "<u4")])
_POINT_SIZE = 16
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# The string get passes no length; library texts (paths, serial numbers) fit in this.
_STRING_BUFFER = 4096


class YoxaError(Exception):
    """A call into libyoxa.so answered a status other than success.

    Attributes: ``status`` (the number), ``name`` (its name from the library, such as
    ``"CS_NOT_CONNECTED"``) and ``operation`` (what was being done).
    """

    def __init__(self, status: int, operation: str) -> None:
        self.status = status
        self.name = status_name(status)
        self.operation = operation
        super().__init__(f"{operation}: {self.name} ({status})")


def status_name(status: int) -> str:
    """The library's name of a status value, or ``"CS_?"`` for a value it does not know."""
    return _native.library()._GetCameraStatusName(int(status)).decode()


def statuses() -> dict[int, str]:
    """Every status value the library names, with its name."""
    names = {}
    for value in range(256):
        name = status_name(value)
        if name != "CS_?":
            names[value] = name
    return names


def _check(status: int, operation: str) -> None:
    if status != 0:
        raise YoxaError(status, operation)


def _text(value: Optional[str]) -> Optional[bytes]:
    return None if value is None else os.fsencode(value)


@dataclass(frozen=True)
class Parameter:
    """One row of the library's parameter table.

    ``type`` is ``int``, ``float`` or ``str``; ``register`` is the sensor register (0 when the library
    holds the value); ``custom`` tells that dedicated library code handles it; ``min_version`` gives,
    per product family (QVSkarvel, QVCAM_V2, QvTarn), 0 for every firmware, -1 for not supported, else
    the lowest firmware version code.
    """

    name: str
    type: type
    register: int
    custom: bool
    min_version: tuple[int, int, int]


_TYPES = {_native.PARAMETER_INT: int, _native.PARAMETER_FLOAT: float, _native.PARAMETER_STRING: str}
_parameters: Optional[dict[str, Parameter]] = None


def parameters() -> dict[str, Parameter]:
    """The parameter table exported by the library (``_yoxaParametersList``), by name, in table order."""
    global _parameters
    if _parameters is None:
        table = (_native.YOXA_PARAMETER * _native.PARAMETER_COUNT).in_dll(_native.library(),
                                                                          "_yoxaParametersList")
        rows = {}
        for row in table:
            name = row.name.decode()
            rows[name] = Parameter(name, _TYPES.get(row.type, int), row.reg, bool(row.custom),
                                   tuple(row.minVersion))
        _parameters = rows
    return _parameters


@dataclass
class Frame:
    """The points of one frame: ``points`` is an (n, 3) float32 array of x, z and intensity."""

    sensor: str
    number: int
    frequency: float
    backlog: int
    points: np.ndarray

    @property
    def x(self) -> np.ndarray:
        return self.points[:, 0]

    @property
    def z(self) -> np.ndarray:
        return self.points[:, 1]

    @property
    def intensity(self) -> np.ndarray:
        return self.points[:, 2]


@dataclass
class Points:
    """Points of several frames of one sensor, in frame order.

    ``data`` is an (n, 3) float32 array of x, z and intensity; ``frame`` the frame number of each point;
    ``frames`` how many frames were received and ``dropped`` how many were lost because the reader was
    behind. ``unit`` is what the values are in: ``"pixel"`` for peaks, and for points ``"micrometre"``
    once the sensor converts with its calibration (``Sensor.use_micrometres``), else ``"pixel"``.
    """

    sensor: str
    unit: str
    data: np.ndarray
    frame: np.ndarray
    frames: int
    dropped: int = 0

    @property
    def x(self) -> np.ndarray:
        return self.data[:, 0]

    @property
    def z(self) -> np.ndarray:
        return self.data[:, 1]

    @property
    def intensity(self) -> np.ndarray:
        return self.data[:, 2]

    def save_ply(self, path: Union[str, os.PathLike], binary: bool = True) -> None:
        """Writes the points as a PLY file: x, y (the frame number), z and intensity as floats.

        Binary little-endian by default, ASCII on request; the unit and the sensor id are in the header
        comments. The file is written under a temporary name and renamed, so it appears whole or not at all.
        """
        body = self._records([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4")])
        header = ("ply\n"
                  f"format {'binary_little_endian' if binary else 'ascii'} 1.0\n"
                  f"comment unit {self.unit}\n"
                  f"comment sensor {self.sensor}\n"
                  f"element vertex {len(body)}\n"
                  "property float x\nproperty float y\nproperty float z\nproperty float intensity\n"
                  "end_header\n")
        _write_whole(path, ".ply", header, body, binary)

    def save_pcd(self, path: Union[str, os.PathLike]) -> None:
        """Writes the points as a binary PCD file (version 0.7), as ``yoxa grab`` does: x, y (the frame
        number), z and intensity as floats and a layer byte (0: points carry no layer), unorganized.

        The unit and the sensor id are in the header comments; written under a temporary name and renamed.
        """
        body = self._records([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4"), ("layer", "u1")])
        header = ("# .PCD v0.7 - Point Cloud Data file format\n"
                  f"# unit {self.unit}\n"
                  f"# sensor {self.sensor}\n"
                  "VERSION 0.7\nFIELDS x y z intensity layer\nSIZE 4 4 4 4 1\nTYPE F F F F U\n"
                  "COUNT 1 1 1 1 1\n"
                  f"WIDTH {len(body)}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {len(body)}\n"
                  "DATA binary\n")
        _write_whole(path, ".pcd", header, body, True)

    def _records(self, fields) -> np.ndarray:
        body = np.zeros(len(self.data), dtype=fields)
        body["x"], body["y"], body["z"], body["intensity"] = self.x, self.frame, self.z, self.intensity
        return body


def _write_whole(path: Union[str, os.PathLike], suffix: str, header: str, body: np.ndarray,
                 binary: bool) -> None:
    """Writes a header and packed records under a temporary name in the target's folder, then renames."""

    def write(f) -> None:
        f.write(header.encode("ascii"))
        if binary:
            f.write(body.tobytes())
        else:
            np.savetxt(f, np.column_stack([body[n] for n in body.dtype.names]), fmt="%.9g")

    _write_through_temporary(path, suffix, write)


def _write_bytes(path: Union[str, os.PathLike], suffix: str, parts) -> None:
    """Writes byte strings one after the other under a temporary name, then renames."""

    def write(f) -> None:
        for part in parts:
            f.write(part)

    _write_through_temporary(path, suffix, write)


def _write_through_temporary(path: Union[str, os.PathLike], suffix: str, write) -> None:
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".yoxa-", suffix=suffix)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


class _Stream:
    """What every stream of callbacks shares: a bounded queue that the callback fills on the library's
    thread (copy and return; the newest item is dropped and counted when the queue is full), the end
    mark put by close, and the claim on the sensor (one stream per sensor)."""

    def __init__(self, sensor: "Sensor", queue_size: int) -> None:
        if queue_size < 1:
            raise ValueError("queue_size must be at least 1")
        self.sensor = sensor
        self.dropped = 0
        # The bound is kept by the callback, the only producer, so that closing can always add the end mark.
        self._capacity = queue_size
        self._queue: queue.Queue = queue.Queue()
        self._done = object()
        self._open = False

    def _offer(self, make_item) -> None:
        # On a library thread: make_item only copies.
        if self._queue.qsize() >= self._capacity:
            self.dropped += 1
            return
        self._queue.put_nowait(make_item())

    def _register(self) -> None:
        """Registers the callbacks; raises YoxaError. What it registered, _unregister removes."""
        raise NotImplementedError

    def _unregister(self) -> None:
        raise NotImplementedError

    def start(self):
        """Registers the callback and starts grabbing."""
        if self._open:
            return self
        self.sensor._claim(self)
        try:
            self._open = True
            self._register()
            _check(_native.library()._StartGrabbing(self.sensor._id), f"{self.sensor.id}: start grabbing")
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Stops grabbing and removes the callback; what is already queued can still be read."""
        if self._open:
            self._open = False
            _native.library()._StopGrabbing(self.sensor._id)
            # Removing a callback returns only when no call of it runs any more.
            self._unregister()
            self._queue.put(self._done)  # the callback can no longer fill the queue
        self.sensor._release(self)

    def _next(self, timeout: Optional[float]):
        """The next queued item; None when the stream is closed and empty, or nothing came within timeout."""
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is self._done:
            self._queue.put(item)  # stays closed for every later read
            return None
        return item

    def get(self, timeout: Optional[float] = None):
        raise NotImplementedError

    def __iter__(self):
        while True:
            item = self.get()
            if item is None:
                return
            yield item

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()


class FrameStream(_Stream):
    """Frames of one sensor while it grabs, as an iterator.

    The library calls back on its own thread once per frame; the callback only copies the frame's bytes
    into a bounded queue and returns. When the queue is full the newest frame is dropped and counted in
    ``dropped`` (the frame numbers show the gap), so a slow reader never holds up the sensor. Conversion
    to NumPy happens on the reading side.

    Use it as a context manager (``with sensor.stream() as frames: ...``); leaving it stops grabbing and
    removes the callback.
    """

    def __init__(self, sensor: "Sensor", source: str = "points", queue_size: int = 64) -> None:
        if source not in ("points", "peaks"):
            raise ValueError("source is 'points' or 'peaks'")
        super().__init__(sensor, queue_size)
        self.source = source
        # Kept alive for as long as the library may call it.
        self._callback = _native.PointCloudCallback(self._on_frame)

    def _on_frame(self, camera, address, count, backlog, frequency, frame_number) -> None:
        n = count[0]
        self._offer(lambda: (frame_number[0], frequency[0], backlog[0],
                             ctypes.string_at(address, n * _POINT_SIZE) if n > 0 and address else b""))

    def _set(self, callback) -> int:
        lib = _native.library()
        set_callback = lib._SetPointCloudCallback if self.source == "points" else lib._SetPeaksGrabbedCallback
        return set_callback(self.sensor._id, callback)

    def _register(self) -> None:
        _check(self._set(self._callback), f"{self.sensor.id}: set {self.source} callback")

    def _unregister(self) -> None:
        self._set(_native.PointCloudCallback())  # a null pointer

    def start(self) -> "FrameStream":
        return super().start()

    def get(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next frame; None when the stream is closed and empty, or nothing came within timeout."""
        item = self._next(timeout)
        if item is None:
            return None
        number, frequency, backlog, raw = item
        return Frame(self.sensor.id, number, frequency, backlog, _to_points(raw, self.source))

    def __iter__(self) -> Iterator[Frame]:
        return super().__iter__()

    def __enter__(self) -> "FrameStream":
        return self.start()


def _to_points(raw: bytes, source: str) -> np.ndarray:
    records = np.frombuffer(raw, dtype=_POINT_DTYPE if source == "points" else _PEAK_DTYPE)
    points = np.empty((len(records), 3), dtype=np.float32)
    points[:, 0] = records["x"]
    points[:, 1] = records["z"]
    points[:, 2] = records["intensity"]
    return points


class Sensor:
    """One sensor of an open library. Parameters are read and written with the type the library's
    parameter table gives them; every failure raises YoxaError with the library's status."""

    def __init__(self, library: "Library", sensor_id: str) -> None:
        self.library = library
        self.id = sensor_id
        self._id = sensor_id.encode()
        self._stream: Optional[_Stream] = None

    def __repr__(self) -> str:
        return f"Sensor({self.id!r})"

    def connect(self, new_ip: Optional[str] = None) -> "Sensor":
        """Connects the sensor, optionally giving it a new IPv4 address first."""
        _check(_native.library()._Connect(self._id, _text(new_ip)), f"{self.id}: connect")
        return self

    @property
    def connected(self) -> bool:
        return _native.library()._IsConnected(self._id) == 0

    @property
    def serial_number(self) -> str:
        buffer = ctypes.create_string_buffer(256)
        _check(_native.library()._GetSerialNumber(self._id, buffer), f"{self.id}: serial number")
        return buffer.value.decode()

    @property
    def firmware_version(self) -> str:
        buffer = ctypes.create_string_buffer(256)
        _check(_native.library()._GetDeviceVersion(self._id, buffer), f"{self.id}: firmware version")
        return buffer.value.decode()

    def get(self, name: str) -> Union[int, float, str]:
        """Reads a parameter; the result is an int, float or str by the parameter's type."""
        lib = _native.library()
        kind = self._type(name)
        operation = f"{self.id}: get {name}"
        if kind is float:
            value = ctypes.c_float()
            _check(lib._GetFloatParameter(self._id, name.encode(), ctypes.byref(value)), operation)
            return float(value.value)
        if kind is str:
            buffer = ctypes.create_string_buffer(_STRING_BUFFER)
            _check(lib._GetStringParameter(self._id, name.encode(), buffer), operation)
            return buffer.value.decode(errors="replace")
        value = ctypes.c_int()
        _check(lib._GetIntParameter(self._id, name.encode(), ctypes.byref(value)), operation)
        return value.value

    def set(self, name: str, value: Union[int, float, str, os.PathLike]) -> None:
        """Writes a parameter. The value must suit the parameter's type: an int parameter takes an
        integer in the 32-bit range (TypeError, OverflowError otherwise), a float one any real number,
        a string one a text or path."""
        lib = _native.library()
        kind = self._type(name)
        operation = f"{self.id}: set {name}"
        if kind is float:
            if not isinstance(value, numbers.Real):
                raise TypeError(f"{name} takes a number, not {type(value).__name__}")
            _check(lib._SetFloatParameter(self._id, name.encode(), float(value)), operation)
        elif kind is str:
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError(f"{name} takes a text, not {type(value).__name__}")
            _check(lib._SetStringParameter(self._id, name.encode(), os.fsencode(value)), operation)
        else:
            if not isinstance(value, numbers.Integral):
                raise TypeError(f"{name} takes an integer, not {type(value).__name__}")
            if not _INT32_MIN <= int(value) <= _INT32_MAX:
                raise OverflowError(f"{name}: {value} does not fit in 32 bits")
            _check(lib._SetIntParameter(self._id, name.encode(), int(value)), operation)

    @staticmethod
    def _type(name: str) -> type:
        row = parameters().get(name)
        # Names outside the table go to the library as integers; it answers CS_UNKNOWN_PARAMETER.
        return row.type if row is not None else int

    def stream(self, source: str = "points", queue_size: int = 64) -> FrameStream:
        """A FrameStream of this sensor (not yet started; use it in a with statement).

        ``source`` is ``"points"`` (the point-cloud callback: x and z in micrometres once calibrated)
        or ``"peaks"`` (the peaks callback: integer columns and rows in pixels)."""
        return FrameStream(self, source, queue_size)

    def grab(self, seconds: float = 1.0, frames: Optional[int] = None, source: str = "points",
             queue_size: int = 256) -> Points:
        """Grabs for ``seconds`` (or until ``frames`` frames have come, whichever is first) and returns
        the points of every frame received."""
        chunks, numbers_ = [], []
        received = 0
        unit = self._unit(source)
        deadline = time.monotonic() + seconds
        with self.stream(source, queue_size) as stream:
            while frames is None or received < frames:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                frame = stream.get(timeout=remaining)
                if frame is None:
                    break
                chunks.append(frame.points)
                numbers_.append(np.full(len(frame.points), frame.number, dtype=np.uint32))
                received += 1
        data = np.concatenate(chunks) if chunks else np.empty((0, 3), dtype=np.float32)
        number = np.concatenate(numbers_) if numbers_ else np.empty(0, dtype=np.uint32)
        return Points(self.id, unit, data, number, received, stream.dropped)

    def _unit(self, source: str = "points") -> str:
        """The unit of the points, lines and batches now: both directions follow peak_x_unit (lateral)
        and peak_y_unit (height), 1 for micrometres (the library accepts it only with a calibration)."""
        if source == "peaks":
            return "pixel"
        lateral, height = (("micrometre" if self.get(name) == 1 else "pixel")
                           for name in ("peak_x_unit", "peak_y_unit"))
        return lateral if lateral == height else f"x {lateral}, z {height}"

    def use_micrometres(self, on: bool = True) -> None:
        """Points, lines and batches in micrometres (needs the sensor's calibration; YoxaError otherwise)
        or, with ``on`` false, in pixels."""
        self.set("peak_y_unit", int(on))
        self.set("peak_x_unit", int(on))

    def get_layer(self, layer: int, name: str) -> Union[int, float]:
        """Reads a layer parameter (``layer_refractive_index``, ``layer_min_thickness``...) of layer 0..9;
        an int or a float by the parameter's type in the library's table."""
        lib = _native.library()
        operation = f"{self.id}: get {name} of layer {layer}"
        if self._type(name) is float:
            value = ctypes.c_float()
            _check(lib._GetLayerFloatParameter(self._id, int(layer), name.encode(), ctypes.byref(value)),
                   operation)
            return float(value.value)
        integer = ctypes.c_int()
        _check(lib._GetLayerIntParameter(self._id, int(layer), name.encode(), ctypes.byref(integer)), operation)
        return integer.value

    def set_layer(self, layer: int, name: str, value: Union[int, float]) -> None:
        """Writes a layer parameter of layer 0..9, typed as ``set`` does."""
        lib = _native.library()
        operation = f"{self.id}: set {name} of layer {layer}"
        if self._type(name) is float:
            if not isinstance(value, numbers.Real):
                raise TypeError(f"{name} takes a number, not {type(value).__name__}")
            _check(lib._SetLayerFloatParameter(self._id, int(layer), name.encode(), float(value)), operation)
            return
        if not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} takes an integer, not {type(value).__name__}")
        if not _INT32_MIN <= int(value) <= _INT32_MAX:
            raise OverflowError(f"{name}: {value} does not fit in 32 bits")
        _check(lib._SetLayerIntParameter(self._id, int(layer), name.encode(), int(value)), operation)

    def line_stream(self, layers: Union[int, Iterable[int]] = 0, queue_size: int = 256) -> "LineStream":
        """A LineStream of the chosen layers (not yet started; use it in a with statement)."""
        from ._lines import LineStream
        return LineStream(self, layers, queue_size)

    def lines(self, seconds: float = 1.0, frames: Optional[int] = None, layers: Union[int, Iterable[int]] = 0,
              queue_size: int = 1024) -> "Lines":
        """Grabs processed lines of the chosen layers for ``seconds`` (or until ``frames`` frames have come
        with every chosen layer, whichever is first) and returns them as Lines."""
        from ._lines import collect_lines
        return collect_lines(self, seconds, frames, layers, queue_size)

    def batch_stream(self, length: int, layers: Union[int, Iterable[int]] = 0,
                     queue_size: int = 16) -> "BatchStream":
        """A BatchStream of batches of ``length`` lines of the chosen layers (not yet started)."""
        from ._lines import BatchStream
        return BatchStream(self, length, layers, queue_size)

    def batches(self, length: int, count: int = 1, seconds: float = 10.0,
                layers: Union[int, Iterable[int]] = 0, queue_size: int = 16) -> "list[Batch]":
        """Grabs ``count`` batches of ``length`` lines per chosen layer (or what comes within ``seconds``)
        and returns them in the order they came: per batch, its layers in ascending order."""
        from ._lines import collect_batches
        return collect_batches(self, length, seconds, count, layers, queue_size)

    def _claim(self, stream: "_Stream") -> None:
        if self._stream is not None and self._stream is not stream:
            raise RuntimeError(f"{self.id} already has an open stream")
        self._stream = stream

    def _release(self, stream: "_Stream") -> None:
        if self._stream is stream:
            self._stream = None


_open_lock = threading.Lock()
_open_library: Optional["Library"] = None


class Library:
    """The open library: one per process, as libyoxa.so keeps one set of sensors per process.

    Create it with ``yoxa.open()`` and use it as a context manager; closing stops every stream,
    disconnects every sensor and ends the library's threads.
    """

    def __init__(self, count: int = 1, timeout_ms: int = 500) -> None:
        global _open_library
        with _open_lock:
            if _open_library is not None:
                raise RuntimeError("the library is already open in this process")
            lib = _native.library()
            found = ctypes.c_int(count)
            ids = ctypes.POINTER(ctypes.c_char_p)()
            status = lib._Open(ctypes.byref(found), ctypes.byref(ids), timeout_ms)
            if status != 0:
                lib._Close()
                raise YoxaError(status, "open")
            _open_library = self
        # Library threads must not call into an interpreter that is shutting down.
        atexit.register(self.close)
        self._sensors: dict[str, Sensor] = {}
        self.ids: list[str] = [ids[i].decode() for i in range(found.value) if ids[i]]

    def discover(self, count: int = 0, timeout_ms: int = 500) -> list[str]:
        """Looks for sensors again, waiting up to about 20 s for ``count`` of them; returns their ids."""
        found = ctypes.c_int(count)
        ids = ctypes.POINTER(ctypes.c_char_p)()
        _check(_native.library()._Discover(ctypes.byref(found), ctypes.byref(ids), timeout_ms), "discover")
        self.ids = [ids[i].decode() for i in range(found.value) if ids[i]]
        return self.ids

    def sensor(self, sensor_id: Union[str, int] = 0) -> Sensor:
        """The sensor with this id text, or at this position of the discovery list (not yet connected)."""
        if isinstance(sensor_id, int):
            sensor_id = self.ids[sensor_id]
        if sensor_id not in self._sensors:
            self._sensors[sensor_id] = Sensor(self, sensor_id)
        return self._sensors[sensor_id]

    def connect(self, sensor_id: Union[str, int] = 0) -> Sensor:
        """Connects a sensor (by id text or discovery position) and returns it."""
        return self.sensor(sensor_id).connect()

    def close(self) -> None:
        """Stops every stream and closes the library. Harmless when already closed."""
        global _open_library
        with _open_lock:
            if _open_library is not self:
                return
            for sensor in self._sensors.values():
                if sensor._stream is not None:
                    sensor._stream.close()
            _native.library()._Close()
            _open_library = None
        atexit.unregister(self.close)

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def open(count: int = 1, timeout_ms: int = 500) -> Library:
    """Opens the library and discovers the sensors, waiting up to about 20 s for ``count`` of them.

    ``with yoxa.open() as lib: sensor = lib.connect(0)``
    """
    return Library(count, timeout_ms)
