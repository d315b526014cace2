"""How many lines and batches the Python package takes in per second from a simulated sensor running as
fast as it can (a QvTarn sensor over glass on steps, calibration in its storage).

    YOXA_LIBRARY=build/lib/libyoxa.so PYTHONPATH=python python3 python/bench/throughput.py [seconds]

Prints, for lines (three layers) and for batches (layer 0, 100 lines each): what arrived whole per
second, what the bounded queues dropped because Python was behind, and the frames the simulated
transport dropped because the library's threads (waiting for the callbacks) were behind.
"""

MAC = b"00:1f:0a:00:77:01"


def transport_counts() -> tuple[int, int]:
    """Frames the simulated transport delivered and dropped so far (the simulator libyoxa.so loaded)."""
    from yoxa import _native
    folder = os.path.dirname(_native.library()._name)
    sim = ctypes.CDLL(os.path.join(folder, "libyoxabase.so"))
    delivered, dropped = ctypes.c_ulonglong(), ctypes.c_ulonglong()
    sim.yoxasimStreamCounts(MAC, ctypes.byref(delivered), ctypes.byref(dropped))
    return delivered.value, dropped.value

import ctypes
import json
import os
import sys
import tempfile
import time


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    world = {"sensors": [{"model": "QvTarn", "mac": "00:1f:0a:00:77:01", "scene": "glass-on-steps",
                          "frame_rate": "max", "calibration_in_flash": 3170}]}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "world.json")
        with open(path, "w") as f:
            json.dump(world, f)
        os.environ["YOXA_SIM_WORLD"] = path  # read when the library opens the simulator
        os.chdir(folder)  # calibration files fetched from the sensor land here
        import yoxa

        with yoxa.open() as lib:
            sensor = lib.connect(0)
            sensor.use_micrometres()
            sensor.lines(seconds=1.0, layers=(0, 1, 2))  # warm up
            before = transport_counts()
            start = time.monotonic()
            lines = sensor.lines(seconds=seconds, layers=(0, 1, 2), queue_size=4096)
            elapsed = time.monotonic() - start
            after = transport_counts()
            print(f"lines: {lines.frames / elapsed:.0f} frames/s of 3 layers x {lines.width} columns, "
                  f"{lines.dropped} lines dropped in Python; transport: {after[0] - before[0]} frames delivered, "
                  f"{after[1] - before[1]} dropped")
            length = 100
            rows, count, width = 0, 0, 0
            before = transport_counts()
            with sensor.batch_stream(length, queue_size=64) as stream:
                start = time.monotonic()
                while time.monotonic() - start < seconds:
                    batch = stream.get(timeout=seconds)
                    if batch is None:
                        break
                    rows += int(batch.filled.sum())
                    count += 1
                    width = batch.z.shape[1]
                elapsed = time.monotonic() - start
            after = transport_counts()
            print(f"batches: {rows / elapsed:.0f} lines/s in {count} batches of {length} x {width}, "
                  f"{stream.dropped} batches dropped in Python; transport: {after[0] - before[0]} frames "
                  f"delivered, {after[1] - before[1]} dropped")


if __name__ == "__main__":
    main()
