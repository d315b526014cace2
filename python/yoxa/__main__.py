"""python -m yoxa discover: the sensors on the network, listed as the yoxa tool lists them.

Standard output carries the list only; failures go to standard error. Exit status 0 on success, 1 on
failure (no library, discovery failed), 2 on a usage error.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Optional, Sequence

from . import YoxaError, __version__
from . import open as open_library


def _mac(sensor_id: str) -> str:
    # The id's bytes, two hexadecimal digits each.
    return ":".join(part.rjust(2, "0") for part in sensor_id.split(":"))


def _discover(args: argparse.Namespace) -> int:
    # count -1: no wanted count, one discovery attempt of the given length.
    with open_library(count=-1, timeout_ms=args.timeout) as lib:
        ids = list(lib.ids)
    if args.json:
        print(json.dumps([{"position": i, "id": s, "mac": _mac(s)} for i, s in enumerate(ids)], indent=2))
        return 0
    print(f"{'#':<3}  {'id':<20}  mac")
    for i, sensor_id in enumerate(ids):
        print(f"{i:<3}  {sensor_id:<20}  {_mac(sensor_id)}")
    print(f"{len(ids)} sensor{'' if len(ids) == 1 else 's'} found")
    return 0


def _timeout(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 60000:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of milliseconds from 1 to 60000")
    return value


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m yoxa",
                                     description="The line-confocal profile sensors from Python.")
    parser.add_argument("--version", action="version", version=f"yoxa {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="command")
    discover = commands.add_parser("discover", help="list the sensors on the network")
    discover.add_argument("--timeout", type=_timeout, default=1000, metavar="MS",
                          help="wait up to MS milliseconds for answers (1 to 60000; default 1000)")
    discover.add_argument("--json", action="store_true", help='a JSON array of {"position", "id", "mac"}')
    discover.set_defaults(run=_discover)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except YoxaError as e:
        print(f"yoxa: {args.command}: {e}", file=sys.stderr)
        if e.name == "CS_DRIVER_MISSING":
            print("yoxa: libyoxa.so found no transport library libyoxabase.so beside it: install "
                  "yoxa-simulator for simulated sensors, or the sensor maker's transport", file=sys.stderr)
    except OSError as e:  # the library itself is missing
        print(f"yoxa: {e}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
