"""Loading libyoxa.so and describing its C interface for ctypes.

Only the layout of the records and the signatures of the functions are written down here; names of
statuses and parameters are read from the library at run time.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

__all__ = ["library", "STRUCT_POINT", "HEADER", "YOXA_PARAMETER", "PointCloudCallback",
           "PeaksGrabbedCallback", "LineCallback", "BatchCallback", "PARAMETER_INT", "PARAMETER_FLOAT",
           "PARAMETER_STRING"]

# YOXA_PARAMETER_TYPE
PARAMETER_INT = 1
PARAMETER_FLOAT = 2
PARAMETER_STRING = 8

# The exported parameter table has this many records (YOXA_PARAMETER_COUNT).
PARAMETER_COUNT = 194


class STRUCT_POINT(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("z", ctypes.c_float), ("intensity", ctypes.c_float),
                ("extra", ctypes.c_uint32)]


class HEADER(ctypes.Structure):
    # frequency is a union of the frame rate (double) and the raw sensor timestamp; read as the double.
    _fields_ = [("flags", ctypes.c_uint64), ("queueBacklog", ctypes.c_int32), ("frequency", ctypes.c_double),
                ("frameNumber", ctypes.c_uint32), ("headerBits", ctypes.c_uint8), ("durationUs", ctypes.c_float),
                ("encoder", ctypes.c_int32)]


class YOXA_PARAMETER(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 256), ("custom", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 3),
                ("reg", ctypes.c_int32), ("type", ctypes.c_int32), ("minVersion", ctypes.c_int32 * 3)]


assert ctypes.sizeof(STRUCT_POINT) == 16
assert ctypes.sizeof(YOXA_PARAMETER) == 280
assert ctypes.sizeof(HEADER) == 40

# The points arrive as a raw address: the callback copies count * 16 bytes and nothing else.
_c_int_p = ctypes.POINTER(ctypes.c_int)
PointCloudCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p, _c_int_p, _c_int_p,
                                      ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_uint))
PeaksGrabbedCallback = PointCloudCallback  # same shape; x is an int32 column
# Heights, intensities and headers arrive as raw addresses too: copied by size, nothing else.
LineCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_int, ctypes.c_double, ctypes.c_void_p)
BatchCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_double, ctypes.c_void_p)

_c_char_p = ctypes.c_char_p
_c_int = ctypes.c_int
_SIGNATURES = {
    "_Open": (_c_int, [_c_int_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), _c_int]),
    "_Discover": (_c_int, [_c_int_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)), _c_int]),
    "_Connect": (_c_int, [_c_char_p, _c_char_p]),
    "_Close": (None, []),
    "_IsConnected": (_c_int, [_c_char_p]),
    "_StartGrabbing": (_c_int, [_c_char_p]),
    "_StopGrabbing": (_c_int, [_c_char_p]),
    "_SetPointCloudCallback": (_c_int, [_c_char_p, PointCloudCallback]),
    "_SetPeaksGrabbedCallback": (_c_int, [_c_char_p, PeaksGrabbedCallback]),
    "_SetLineCallback": (_c_int, [_c_char_p, _c_int, LineCallback]),
    "_SetBatchCallback": (_c_int, [_c_char_p, _c_int, BatchCallback]),
    "_SetLayerIntParameter": (_c_int, [_c_char_p, _c_int, _c_char_p, _c_int]),
    "_SetLayerFloatParameter": (_c_int, [_c_char_p, _c_int, _c_char_p, ctypes.c_float]),
    "_GetLayerIntParameter": (_c_int, [_c_char_p, _c_int, _c_char_p, _c_int_p]),
    "_GetLayerFloatParameter": (_c_int, [_c_char_p, _c_int, _c_char_p, ctypes.POINTER(ctypes.c_float)]),
    "_GetDoubleParameter": (_c_int, [_c_char_p, _c_char_p, ctypes.POINTER(ctypes.c_double)]),
    "_SetIntParameter": (_c_int, [_c_char_p, _c_char_p, _c_int]),
    "_GetIntParameter": (_c_int, [_c_char_p, _c_char_p, _c_int_p]),
    "_SetFloatParameter": (_c_int, [_c_char_p, _c_char_p, ctypes.c_float]),
    "_GetFloatParameter": (_c_int, [_c_char_p, _c_char_p, ctypes.POINTER(ctypes.c_float)]),
    "_SetStringParameter": (_c_int, [_c_char_p, _c_char_p, _c_char_p]),
    "_GetStringParameter": (_c_int, [_c_char_p, _c_char_p, ctypes.c_char_p]),
    "_GetSerialNumber": (_c_int, [_c_char_p, _c_char_p]),
    "_GetDeviceVersion": (_c_int, [_c_char_p, _c_char_p]),
    "_GetCameraStatusName": (ctypes.c_char_p, [_c_int]),
}

# The package is pure Python: the library comes from elsewhere, and whoever meets this message needs to
# know where.
_NOT_FOUND = ("libyoxa.so.0, the SDK library this package calls, was not found. On Debian install the package "
              "libyoxa0 (with yoxa-simulator for simulated sensors, or the sensor maker's transport for real "
              "ones). Built from the sources, install the SDK (cmake --install); under a prefix outside the "
              "loader's folders, set YOXA_LIBRARY to the installed libyoxa.so.")

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates() -> list[str]:
    found = []
    explicit = os.environ.get("YOXA_LIBRARY")
    if explicit:
        return [explicit]
    try:
        from . import _installed  # written when the package is installed
        found.append(os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.LIBRARY)))
    except ImportError:
        pass
    found.append("libyoxa.so.0")  # the dynamic loader's search path
    return found


def library() -> ctypes.CDLL:
    """The loaded libyoxa.so, with the signatures of the functions the package calls.

    Found through the environment variable YOXA_LIBRARY (a path), else beside the installed package,
    else on the dynamic loader's search path. libyoxa.so in turn loads libyoxabase.so from its own folder.
    """
    global _library
    with _lock:
        if _library is None:
            errors = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                    break
                except OSError as e:
                    errors.append(str(e))
            else:
                raise OSError(_NOT_FOUND + "\n  tried: " + "\n  tried: ".join(errors))
            for name, (restype, argtypes) in _SIGNATURES.items():
                function = getattr(lib, name)
                function.restype = restype
                function.argtypes = argtypes
            _library = lib
        return _library
