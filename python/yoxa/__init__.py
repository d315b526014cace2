"""Python interface to libyoxa.so, the SDK of the line-confocal 3-D profile sensors.

Pure Python over the library's C interface (ctypes); nothing is compiled. ::

    import yoxa

    with yoxa.open() as lib:               # discovers the sensors
        sensor = lib.connect(0)            # the first one
        sensor.set("exposure", 100.0)      # typed by the library's parameter table
        points = sensor.grab(seconds=1.0)  # NumPy: points.data is (n, 3) x, z, intensity
        with sensor.stream() as frames:    # or frame by frame
            for frame in frames:
                ...
        sensor.use_micrometres()           # needs the sensor's calibration
        lines = sensor.lines(frames=100, layers=(0, 1))   # lines.z is (frames, layers, width)
        lines.save_pcd("lines.pcd")
        batch = sensor.batches(length=500)[0]             # batch.z is a (500, width) height image
        batch.save_tiff("heights.tif")

Callbacks run on the library's threads; this package only copies there and hands the frames over
through a bounded queue. Failures raise YoxaError carrying the library's status name.

The library is found through YOXA_LIBRARY (a path), beside the installed package, or on the loader's
search path. ``python -m yoxa discover`` lists the sensors.
"""

from ._core import (Frame, FrameStream, Library, Parameter, Points, Sensor, YoxaError, open, parameters,
                    status_name, statuses)
from ._lines import HEADER_DTYPE, Batch, BatchStream, Line, Lines, LineStream
from ._tiff import float_tiff, save_float_tiff
from ._version import __version__

__all__ = ["Batch", "BatchStream", "Frame", "FrameStream", "HEADER_DTYPE", "Library", "Line", "Lines",
           "LineStream", "Parameter", "Points", "Sensor", "YoxaError", "float_tiff", "open", "parameters",
           "save_float_tiff", "status_name", "statuses"]
