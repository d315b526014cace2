"""The Python package against the simulated sensors of the built-in world.

Expected values come from the simulator (its registers, read past the library, and its scene) and from
the documented parameter table, not from the package.
"""

import ctypes
import os
import struct
import tempfile
import threading
import time
import unittest

import numpy as np

import yoxa

# The built-in world's first sensor: QVCAM_V2, firmware 4.9 (2), looking at the "steps" scene, which
# shows one surface under every one of its 2048 columns.
COLUMNS = 2048


def simulator() -> ctypes.CDLL:
    # The same file libyoxa.so loaded, so the same simulated sensors.
    sim = ctypes.CDLL(os.environ["YOXA_SIMULATOR"])
    sim.yoxasimPeekRegister.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_uint)]
    return sim


def peek(sensor: yoxa.Sensor, register: int) -> int:
    value = ctypes.c_uint()
    assert simulator().yoxasimPeekRegister(sensor.id.encode(), register, ctypes.byref(value)) == 0
    return value.value


def wait_until(condition, seconds: float = 10.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class TableTest(unittest.TestCase):
    """What the package reads from the library without a sensor."""

    def test_parameter_table_is_the_documented_one(self):
        documented = []
        with open(os.environ["YOXA_PARAMETER_TABLE"]) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    _, name, reg, kind, custom = line.split()[:5]
                    documented.append((name, int(reg), {"int": int, "float": float, "string": str}[kind],
                                       custom == "1"))
        table = [(p.name, p.register, p.type, p.custom) for p in yoxa.parameters().values()]
        self.assertEqual(table, documented)

    def test_status_names_come_from_the_library(self):
        names = yoxa.statuses()
        for value, name in [(0, "CS_SUCCESS"), (2, "CS_NOT_CONNECTED"), (11, "CS_UNKNOWN_CAMERA"),
                            (100, "CS_UNKNOWN_ERROR")]:
            self.assertEqual(names[value], name)
        self.assertNotIn(3, names)
        self.assertEqual(yoxa.status_name(3), "CS_?")


class SensorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = yoxa.open()
        # Also when connecting fails, so that the next test class can open the library.
        cls.addClassCleanup(cls.lib.close)
        cls.sensor = cls.lib.connect(0)

    def assertStatus(self, context, name):
        self.assertEqual(context.exception.name, name)
        self.assertEqual(context.exception.status, {v: k for k, v in yoxa.statuses().items()}[name])

    def test_identity(self):
        self.assertEqual(self.lib.ids, ["0:1f:a:12:34:5", "0:1f:a:12:35:17"])
        self.assertTrue(self.sensor.connected)
        self.assertEqual(self.sensor.serial_number, "00:1f:0a:12:34:05")
        self.assertEqual(self.sensor.firmware_version, "4.9.2")

    def test_integer_parameter_reaches_the_register(self):
        self.sensor.set("hdr_kp1_pos", 37)
        self.assertEqual(peek(self.sensor, 30), 37)
        self.assertEqual(self.sensor.get("hdr_kp1_pos"), 37)
        self.assertIsInstance(self.sensor.get("hdr_kp1_pos"), int)

    def test_float_parameter_reaches_the_register(self):
        self.sensor.set("exposure", 12.5)
        self.assertEqual(struct.unpack("<f", struct.pack("<I", peek(self.sensor, 25)))[0], 12.5)
        self.assertEqual(self.sensor.get("exposure"), 12.5)

    def test_refused_values_change_nothing(self):
        self.sensor.set("hdr_kp1_pos", 37)
        cases = [
            ("out of the register's range", 101, yoxa.YoxaError),
            ("not 32 bits (would wrap to 50)", 2**32 + 50, OverflowError),
            ("not an integer", 50.0, TypeError),
            ("a text", "50", TypeError),
        ]
        for what, value, error in cases:
            with self.subTest(what), self.assertRaises(error) as context:
                self.sensor.set("hdr_kp1_pos", value)
            self.assertEqual(peek(self.sensor, 30), 37, what)
            if error is yoxa.YoxaError:
                self.assertStatus(context, "CS_OUT_OF_RANGE")

    def test_errors_carry_the_status_name(self):
        with self.assertRaises(yoxa.YoxaError) as context:
            self.sensor.get("no_such_parameter")
        self.assertStatus(context, "CS_UNKNOWN_PARAMETER")
        with self.assertRaises(yoxa.YoxaError) as context:
            self.lib.sensor("1:2:3:4:5:6").get("hdr_kp1_pos")
        self.assertStatus(context, "CS_UNKNOWN_CAMERA")
        self.assertIn("CS_UNKNOWN_CAMERA", str(context.exception))

    def test_grab_points_and_peaks(self):
        for source in ("points", "peaks"):
            with self.subTest(source):
                points = self.sensor.grab(seconds=10, frames=5, source=source)
                self.assertEqual(points.frames, 5)
                self.assertEqual(points.dropped, 0)
                self.assertEqual(points.data.dtype, np.float32)
                self.assertEqual(points.data.shape, (5 * COLUMNS, 3))
                numbers = np.unique(points.frame)
                np.testing.assert_array_equal(numbers, np.arange(numbers[0], numbers[0] + 5))
                # One peak per column, every column, in order; intensities as the sensor measures them.
                np.testing.assert_array_equal(points.x, np.tile(np.arange(COLUMNS, dtype=np.float32), 5))
                self.assertTrue(np.all((points.intensity > 0) & (points.intensity < 256)))
                self.assertTrue(np.all((points.z >= 0) & (points.z < 1088)))

    def test_slow_reader_drops_frames_instead_of_holding_the_sensor(self):
        stream = self.sensor.stream(queue_size=2).start()
        self.assertTrue(wait_until(lambda: stream.dropped >= 3), "frames kept coming into a full queue")
        first, second = stream.get(timeout=5), stream.get(timeout=5)
        self.assertEqual(second.number, first.number + 1)
        # The dropped frames (at least three) lie between the queued ones and the next.
        later = stream.get(timeout=5)
        self.assertGreaterEqual(later.number, second.number + 4)
        # Closing with a full queue still ends the stream.
        dropped = stream.dropped
        self.assertTrue(wait_until(lambda: stream.dropped > dropped))
        closing = threading.Thread(target=stream.close, daemon=True)
        closing.start()
        closing.join(10)
        self.assertFalse(closing.is_alive(), "close hung on a full queue")
        self.assertEqual(len(list(stream)), 2)
        self.assertEqual(self.sensor.grab(seconds=10, frames=1).frames, 1, "the stream did not let go")

    def test_closed_stream_ends_iteration(self):
        stream = self.sensor.stream()
        with stream:
            frame = next(iter(stream))
            self.assertEqual(len(frame.points), COLUMNS)
        remaining = list(stream)  # what was queued before the close, then the end
        numbers = [frame.number] + [f.number for f in remaining]
        self.assertEqual(numbers, sorted(numbers))
        self.assertIsNone(stream.get(timeout=0.2))

    def test_one_stream_per_sensor(self):
        with self.sensor.stream():
            with self.assertRaises(RuntimeError):
                self.sensor.stream().start()

    def test_ply_round_trip(self):
        points = self.sensor.grab(seconds=10, frames=2)
        with tempfile.TemporaryDirectory() as folder:
            for binary in (True, False):
                with self.subTest(binary=binary):
                    path = os.path.join(folder, "cloud.ply")
                    points.save_ply(path, binary=binary)
                    header, body = read_ply(path)
                    self.assertIn(f"comment sensor {self.sensor.id}", header)
                    self.assertIn("comment unit pixel", header)  # no unit conversion chosen
                    np.testing.assert_array_equal(body[:, 0], points.x)
                    np.testing.assert_array_equal(body[:, 1], points.frame.astype(np.float32))
                    np.testing.assert_allclose(body[:, 2], points.z, rtol=1e-7)
                    np.testing.assert_allclose(body[:, 3], points.intensity, rtol=1e-7)
                    self.assertEqual(os.listdir(folder), ["cloud.ply"], "temporary file left behind")

    def test_pcd_round_trip(self):
        points = self.sensor.grab(seconds=10, frames=2)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "cloud.pcd")
            points.save_pcd(path)
            header, body = read_pcd(path)
            self.assertIn(f"# sensor {self.sensor.id}", header)
            self.assertIn("# unit pixel", header)
            np.testing.assert_array_equal(body["x"], points.x)
            np.testing.assert_array_equal(body["y"], points.frame.astype(np.float32))
            np.testing.assert_array_equal(body["z"], points.z)
            np.testing.assert_array_equal(body["intensity"], points.intensity)
            self.assertTrue((body["layer"] == 0).all())
            self.assertEqual(os.listdir(folder), ["cloud.pcd"], "temporary file left behind")


def read_pcd(path):
    """A small binary PCD reader driven by the header's fields, sizes and types."""
    with open(path, "rb") as f:
        header = []
        while True:
            line = f.readline().decode("ascii").rstrip("\n")
            header.append(line)
            if line.startswith("DATA"):
                break
        assert line == "DATA binary", line
        keys = {l.split()[0]: l.split()[1:] for l in header if l and not l.startswith("#")}
        kinds = {("F", "4"): "<f4", ("U", "1"): "u1"}
        dtype = [(n, kinds[(t, s)]) for n, t, s in zip(keys["FIELDS"], keys["TYPE"], keys["SIZE"])]
        count = int(keys["POINTS"][0])
        assert int(keys["WIDTH"][0]) * int(keys["HEIGHT"][0]) == count
        body = np.frombuffer(f.read(), dtype=dtype)
    assert body.size == count, (body.size, count)
    return header, body


def read_ply(path):
    """A small PLY reader for four float properties: the header lines and an (n, 4) array."""
    with open(path, "rb") as f:
        header = []
        while True:
            line = f.readline().decode("ascii").rstrip("\n")
            header.append(line)
            if line == "end_header":
                break
        count = int(next(l for l in header if l.startswith("element vertex")).split()[2])
        assert header.count("property float x") == 1 and len([l for l in header if l.startswith("property")]) == 4
        if "format binary_little_endian 1.0" in header:
            body = np.frombuffer(f.read(), dtype="<f4")
        else:
            body = np.loadtxt(f, dtype=np.float32, ndmin=2).ravel()
    assert body.size == count * 4, (body.size, count)
    return header, body.reshape(count, 4)


class LifetimeTest(unittest.TestCase):
    def test_open_once_and_close(self):
        with yoxa.open() as lib:
            sensor = lib.connect(0)
            with self.assertRaises(RuntimeError):
                yoxa.open()
            stream = sensor.stream().start()
        # Leaving the with statement stopped the stream and closed the library.
        self.assertIsNone(sensor._stream)
        with self.assertRaises(yoxa.YoxaError) as context:
            sensor.get("hdr_kp1_pos")
        self.assertEqual(context.exception.name, "CS_NOT_CONNECTED")
        list(stream)  # ends
        with yoxa.open() as lib:  # and it opens again
            self.assertTrue(lib.connect(0).connected)


if __name__ == "__main__":
    unittest.main()
