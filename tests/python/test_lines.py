"""Lines and batches of the Python package against the built-in world's second sensor (QvTarn), which
looks at a glass plate over a stepped part and carries its calibration in its storage.

Expected heights come from the simulator's scene, the row spacing from its motion (10 um per frame,
one encoder count per frame), the files are read back by small readers of our own driven by the files'
headers and tags.
"""

import os
import struct
import tempfile
import unittest

import numpy as np

import yoxa
from test_yoxa import read_pcd, simulator

GLASS = "0:1f:a:12:35:17"
GLASS_MAC = b"00:1f:0a:12:35:17"
UM_PER_COLUMN = 4.6  # the QvTarn optics
UM_PER_FRAME = 10.0  # the scene's motion


def plateau_columns(z: np.ndarray, levels, margin: int = 10) -> np.ndarray:
    """Per value of z (rows, width), the index of the nearest level, for columns whose neighbours up to
    margin columns away are nearest the same level (away from edges between plateaus); -1 elsewhere."""
    levels = np.asarray(levels, dtype=np.float64)
    valid = ~np.isnan(z)
    nearest = np.where(valid, np.argmin(np.abs(np.nan_to_num(z)[..., None] - levels), axis=-1), -1)
    padded = np.pad(nearest, ((0, 0), (margin, margin)), constant_values=-1)
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * margin + 1, axis=1)
    interior = np.all(windows == nearest[..., None], axis=-1) & valid
    return np.where(interior, nearest, -1)


def read_tiff(path):
    """A small reader of one-sample float TIFF images, driven by the file's tags: (tags, image)."""
    with open(path, "rb") as f:
        data = f.read()
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    assert struct.unpack(order + "H", data[2:4])[0] == 42
    (ifd,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[ifd:ifd + 2])
    sizes = {1: ("B", 1), 2: ("s", 1), 3: ("H", 2), 4: ("I", 4), 5: ("II", 8)}
    tags = {}
    for i in range(count):
        tag, kind, n, field = struct.unpack(order + "HHI4s", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        code, size = sizes[kind]
        raw = field if n * size <= 4 else data[struct.unpack(order + "I", field)[0]:][:n * size]
        if kind == 2:
            tags[tag] = raw[:n].rstrip(b"\0").decode("ascii")
        elif kind == 5:
            values = struct.unpack(order + "I" * (2 * n), raw)
            tags[tag] = [values[j] / values[j + 1] for j in range(0, 2 * n, 2)]
        else:
            tags[tag] = list(struct.unpack(order + code * n, raw[:n * size]))
    width, height = tags[256][0], tags[257][0]
    assert tags[258] == [32] and tags[339] == [3] and tags.get(277, [1]) == [1], "not one float sample"
    assert tags.get(259, [1]) == [1], "compressed"
    pixels = b"".join(data[o:o + n] for o, n in zip(tags[273], tags[279]))
    assert len(pixels) == width * height * 4, (len(pixels), width, height)
    return tags, np.frombuffer(pixels, dtype=order + "f4").reshape(height, width)


class TiffTest(unittest.TestCase):
    def test_round_trip_of_a_small_image(self):
        image = np.array([[1.5, -2.25, np.nan], [0.0, 1e30, -7.0]], dtype=np.float32)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "small.tif")
            yoxa.save_float_tiff(path, image, 4.6, 12.5, "unit micrometre")
            tags, back = read_tiff(path)
            self.assertEqual(os.listdir(folder), ["small.tif"], "temporary file left behind")
        np.testing.assert_array_equal(back, image)
        self.assertEqual(tags[296], [3])  # centimetre
        self.assertAlmostEqual(tags[282][0], 1e4 / 4.6, places=3)
        self.assertAlmostEqual(tags[283][0], 1e4 / 12.5, places=3)
        self.assertEqual(tags[270], "unit micrometre")

    def test_rows_spread_over_several_strips(self):
        image = np.arange(300 * 100, dtype=np.float32).reshape(300, 100)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tall.tif")
            yoxa.save_float_tiff(path, image, 1.0, 1.0)
            tags, back = read_tiff(path)
        self.assertGreater(len(tags[273]), 1)
        np.testing.assert_array_equal(back, image)

    def test_refused_images(self):
        good = np.zeros((2, 2), np.float32)
        cases = [("no rows", np.zeros((0, 3), np.float32), 1.0, 1.0),
                 ("one dimension", np.zeros(4, np.float32), 1.0, 1.0),
                 ("zero spacing", good, 0.0, 1.0),
                 ("negative spacing", good, 1.0, -1.0),
                 ("NaN spacing", good, float("nan"), 1.0),
                 ("infinite spacing", good, 1.0, float("inf"))]
        for what, image, x, y in cases:
            with self.subTest(what), self.assertRaises(ValueError):
                yoxa.float_tiff(image, x, y)


class LineOutputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = yoxa.open(count=2)
        cls.addClassCleanup(cls.lib.close)
        cls.sensor = cls.lib.connect(GLASS)
        cls.sensor.use_micrometres()
        cls.sensor.set_layer(0, "layer_refractive_index", 1.5)
        cls.sensor.set("encoder_pulse_width", UM_PER_FRAME)

    def assertOnPlateaus(self, z: np.ndarray, levels, where=None) -> np.ndarray:
        """Heights z (rows, width) lie on the scene's levels away from their edges (within the sensor's
        noise through glass and the binning into 4.6 um columns), each level over many columns."""
        nearest = plateau_columns(z, levels)
        if where is not None:
            nearest[~where] = -1
        checked = bad = 0
        for k, level in enumerate(levels):
            on = z[nearest == k]
            self.assertGreater(on.size, 100 * z.shape[0], f"level {level}")
            checked += on.size
            bad += int(np.sum(np.abs(on - level) > 1.5))
        self.assertLessEqual(bad, checked // 100, f"levels {levels}")
        return nearest

    def test_lines_of_each_layer_at_the_scene_heights(self):
        lines = self.sensor.lines(seconds=20, frames=8, layers=(0, 1, 2))
        self.assertEqual(lines.frames, 8)
        self.assertEqual(lines.unit, "micrometre")
        self.assertEqual(lines.layers, (0, 1, 2))
        self.assertAlmostEqual(lines.step, UM_PER_COLUMN, delta=0.1)
        self.assertEqual(lines.z.shape, (8, 3, lines.width))
        self.assertEqual(lines.z.dtype, np.float32)
        self.assertTrue(np.all(np.diff(lines.frame.astype(np.int64)) > 0))
        # The glass top at 660 where there is no coating, the coating's top at 700 where there is; where
        # there is none, the glass bottom at -40 (the refractive index of layer 0 corrects its apparent
        # depth) and below it the steps at -1200 and -900.
        uncoated = self.assertOnPlateaus(lines.layer(0)[0], (660.0, 700.0)) == 0
        self.assertOnPlateaus(lines.layer(1)[0], (-40.0,), where=uncoated)
        self.assertOnPlateaus(lines.layer(2)[0], (-1200.0, -900.0), where=uncoated)
        for layer in lines.layers:
            z, intensity = lines.layer(layer)
            # Missing columns are NaN in both arrays, measured ones have a real intensity.
            np.testing.assert_array_equal(np.isnan(z), np.isnan(intensity))
            self.assertTrue(np.all(intensity[~np.isnan(intensity)] > 0))

    def test_line_stream_delivers_the_layers_of_a_frame_together(self):
        with self.sensor.line_stream(layers=(0, 2)) as stream:
            seen = [next(iter(stream)) for _ in range(6)]
        # Grabbing may start within a frame: pair from the first layer 0 on.
        start = next(i for i, line in enumerate(seen) if line.layer == 0)
        pairs = seen[start:start + 4]
        self.assertEqual([line.layer for line in pairs], [0, 2, 0, 2])
        self.assertEqual(pairs[0].number, pairs[1].number)
        self.assertEqual(pairs[2].number, pairs[0].number + 1)
        self.assertEqual(pairs[2].header["encoder"] - pairs[0].header["encoder"], 1)

    def test_lines_pcd_is_organized_by_frame_and_layer(self):
        lines = self.sensor.lines(seconds=20, frames=3, layers=(0, 1))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "lines.pcd")
            lines.save_pcd(path)
            header, body = read_pcd(path)
            self.assertEqual(os.listdir(folder), ["lines.pcd"], "temporary file left behind")
        keys = {l.split()[0]: l.split()[1:] for l in header if l and not l.startswith("#")}
        self.assertIn(f"# sensor {GLASS}", header)
        self.assertIn("# unit micrometre", header)
        self.assertIn(f"# first_frame {lines.frame[0]}", header)
        width, rows = int(keys["WIDTH"][0]), int(keys["HEIGHT"][0])
        self.assertEqual((rows, width), (6, lines.width))
        grid = body.reshape(rows, width)
        np.testing.assert_array_equal(grid["layer"][:, 0], [0, 1, 0, 1, 0, 1])
        np.testing.assert_array_equal(grid["z"], lines.z.reshape(rows, width))
        np.testing.assert_array_equal(grid["intensity"], lines.intensity.reshape(rows, width))
        valid = ~np.isnan(grid["z"])
        self.assertGreater(valid.sum(), rows * width // 2)
        columns = np.broadcast_to(np.arange(width) * lines.step, (rows, width))
        np.testing.assert_allclose(grid["x"][valid], columns[valid], rtol=1e-6)
        frames = np.repeat(lines.frame.astype(np.int64) - lines.frame[0], 2)
        np.testing.assert_array_equal(grid["y"][valid], np.broadcast_to(frames[:, None], (rows, width))[valid])
        self.assertTrue(np.all(np.isnan(grid["x"][~valid]) & np.isnan(grid["y"][~valid])))

    def test_batch_rows_follow_the_frame_numbers(self):
        length = 12
        batches = []
        with self.sensor.batch_stream(length, layers=(0, 1)) as stream:
            first = stream.get(timeout=20)
            self.assertIsNotNone(first)
            batches.append(first)
            # Two frames the sensor never sends: their rows stay empty.
            self.assertEqual(simulator().yoxasimInject(GLASS_MAC, b"skip", 2), 0)
            for _ in range(9):
                batch = stream.get(timeout=20)
                self.assertIsNotNone(batch)
                batches.append(batch)
        self.assertEqual(stream.dropped, 0)
        empty_rows, previous_end = 0, {}
        for batch in batches:
            with self.subTest(layer=batch.layer, base=batch.base):
                self.assertEqual(batch.unit, "micrometre")
                self.assertEqual(batch.z.shape, (length, batch.z.shape[1]))
                self.assertEqual(batch.headers.shape, (length,))
                filled = batch.filled
                self.assertTrue(filled[0])
                empty = ~filled
                empty_rows += int(empty.sum()) if batch.layer == 0 else 0
                self.assertTrue(np.all(np.isnan(batch.z[empty])), "an empty row holds heights")
                self.assertTrue(np.all(batch.headers[empty]["frameNumber"] == 0))
                if batch.layer == 0:  # the glass top, or the coating's top
                    self.assertOnPlateaus(batch.z[filled], (660.0, 700.0))
                self.assertAlmostEqual(batch.row_spacing, UM_PER_FRAME)
                # Batches of a layer follow each other without overlap.
                if batch.layer in previous_end:
                    self.assertGreaterEqual(batch.base, previous_end[batch.layer])
                previous_end[batch.layer] = batch.base + length
        self.assertEqual([b.layer for b in batches[:4]], [0, 1, 0, 1] if batches[0].layer == 0 else [1, 0, 1, 0])
        self.assertLessEqual(empty_rows, 2)

    def test_batch_tiff_round_trip(self):
        (batch,) = self.sensor.batches(8, count=1, seconds=20)
        with tempfile.TemporaryDirectory() as folder:
            for intensity in (False, True):
                with self.subTest(intensity=intensity):
                    path = os.path.join(folder, "batch.tif")
                    batch.save_tiff(path, intensity=intensity)
                    tags, image = read_tiff(path)
                    np.testing.assert_array_equal(image, batch.intensity if intensity else batch.z)
                    self.assertAlmostEqual(tags[282][0], 1e4 / batch.step, places=2)
                    self.assertAlmostEqual(tags[283][0], 1e4 / UM_PER_FRAME, places=3)
                    self.assertEqual(tags[296], [3])
                    self.assertIn("unit micrometre", tags[270])
                    self.assertIn(f"sensor {GLASS}", tags[270])
                    self.assertEqual(os.listdir(folder), ["batch.tif"], "temporary file left behind")

    def test_layer_parameters(self):
        for name, value in [("layer_refractive_index", 1.25), ("layer_min_thickness", 80.0),
                            ("layer_intensity_type", 1)]:
            with self.subTest(name):
                self.sensor.set_layer(3, name, value)
                self.assertEqual(self.sensor.get_layer(3, name), value)
                self.assertIsInstance(self.sensor.get_layer(3, name), type(value))
        refused = [("layer 10", 10, "layer_min_thickness", 1.0, yoxa.YoxaError, "CS_OUT_OF_RANGE"),
                   ("not a layer parameter", 0, "exposure", 1.0, yoxa.YoxaError, "CS_UNKNOWN_PARAMETER"),
                   ("not finite", 0, "layer_min_thickness", float("nan"), yoxa.YoxaError, "CS_OUT_OF_RANGE"),
                   ("a text", 0, "layer_min_thickness", "1", TypeError, None),
                   ("not an integer", 0, "layer_intensity_type", 1.5, TypeError, None)]
        for what, layer, name, value, error, status in refused:
            with self.subTest(what), self.assertRaises(error) as context:
                self.sensor.set_layer(layer, name, value)
            if status:
                self.assertEqual(context.exception.name, status)
        self.assertEqual(self.sensor.get_layer(0, "layer_min_thickness"), 0.0)

    def test_points_carry_the_unit_they_are_in(self):
        self.addCleanup(self.sensor.use_micrometres)
        for micrometres in (False, True):
            with self.subTest(micrometres=micrometres):
                self.sensor.use_micrometres(micrometres)
                points = self.sensor.grab(seconds=20, frames=2)
                self.assertEqual(points.unit, "micrometre" if micrometres else "pixel")
                if micrometres:  # across the line 2048 columns of 4.6 um; the scene's heights
                    self.assertAlmostEqual(np.ptp(points.x), 2048 * UM_PER_COLUMN, delta=40 * UM_PER_COLUMN)
                    self.assertTrue(np.all((points.z > -1250) & (points.z < 750)))
                else:  # columns and rows of the 2112 x 1440 imager
                    self.assertTrue(np.all((points.x >= 0) & (points.x < 2112)))
                    self.assertTrue(np.all((points.z >= 0) & (points.z < 1440)))
        self.sensor.set("peak_x_unit", 0)
        self.assertEqual(self.sensor.grab(seconds=20, frames=1).unit, "x pixel, z micrometre")
        self.assertEqual(self.sensor.grab(seconds=20, frames=1, source="peaks").unit, "pixel")

    def test_refused_registrations_leave_the_sensor_free(self):
        cases = [("line layer 10", lambda: self.sensor.line_stream(layers=10)),
                 ("batch without length", lambda: self.sensor.batch_stream(0)),
                 ("batch layer 10 after layer 0", lambda: self.sensor.batch_stream(4, layers=(0, 10)))]
        for what, make in cases:
            with self.subTest(what):
                with self.assertRaises(yoxa.YoxaError) as context:
                    make().start()
                self.assertEqual(context.exception.name, "CS_OUT_OF_RANGE")
                self.assertIsNone(self.sensor._stream)
        # Nothing registered stays behind: a batch length of 0 lets lines flow alone.
        self.sensor.set("batch_length", 0)
        self.assertEqual(self.sensor.lines(seconds=20, frames=2).frames, 2)


if __name__ == "__main__":
    unittest.main()
