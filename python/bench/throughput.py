"""How many lines and batches the Python package takes in per second from a simulated sensor running as
fast as it can (a QvTarn sensor over glass on steps, calibration in its storage).

    YOXA_LIBRARY=build/lib/libyoxa.so PYTHONPATH=python python3 python/bench/throughput.py [seconds]

Prints, for lines (three layers) and for batches (layer 0, 100 lines each): what arrived whole per
second and what the bounded queues dropped because Python was behind.
"""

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
            start = time.monotonic()
            lines = sensor.lines(seconds=seconds, layers=(0, 1, 2), queue_size=4096)
            elapsed = time.monotonic() - start
            print(f"lines: {lines.frames / elapsed:.0f} frames/s of 3 layers x {lines.width} columns, "
                  f"{lines.dropped} lines dropped")
            length = 100
            rows, count, width = 0, 0, 0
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
            print(f"batches: {rows / elapsed:.0f} lines/s in {count} batches of {length} x {width}, "
                  f"{stream.dropped} batches dropped")


if __name__ == "__main__":
    main()
