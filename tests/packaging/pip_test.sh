#!/usr/bin/env bash
# The Python package as pip installs it: into a fresh virtual environment that sees Debian's NumPy, with
# Debian's setuptools and nothing from a network. Then the first program of the README's Python section
# runs against the simulated sensors, and python -m yoxa explains what to install when the library is
# missing.
#
# pip_test.sh SOURCE_DIR WORK_DIR LIBRARY PYTHON   (LIBRARY: the built libyoxa.so)
set -euo pipefail
source=$1 work=$2 library=$3 python=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work/run"
unset PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1

step "pip install"
# A copy, so that the build leaves nothing in the source tree.
mkdir -p "$work/src"
cp "$source/python/pyproject.toml" "$work/src/"
cp -r "$source/python/yoxa" "$work/src/"
rm -rf "$work/src/yoxa/__pycache__"
# Debian's pip and setuptools, seen through the system site packages (a venv of its own pip takes seconds).
"$python" -m venv --system-site-packages --without-pip "$work/venv"
venv_python=$work/venv/bin/python
"$venv_python" -m pip install --quiet --no-index --no-build-isolation "$work/src" > "$work/pip.log" 2>&1 \
  || { cat "$work/pip.log"; fail "pip install"; }
where=$(cd "$work/run" && "$venv_python" -c 'import yoxa; print(yoxa.__file__)')
[[ $where == "$work/venv/"* ]] || fail "yoxa imported from $where, not from the virtual environment"

step "version"
# The library's own version is in its file name (libyoxa.so.MAJOR.MINOR.PATCH).
library_version=$(basename "$(realpath "$library")" | sed -n 's/^libyoxa\.so\.//p')
versions=$(cd "$work/run" && "$venv_python" -c \
  'import importlib.metadata, yoxa; print(yoxa.__version__, importlib.metadata.version("yoxa"))')
[[ $versions == "$library_version $library_version" ]] \
  || fail "yoxa.__version__ and the installed metadata say '$versions', the library $library_version"

step "without the library"
set +e
(cd "$work/run" && YOXA_LIBRARY=$work/nowhere/libyoxa.so "$venv_python" -m yoxa discover) \
  > "$work/out.txt" 2> "$work/err.txt"
status=$?
set -e
[[ $status == 1 ]] || fail "python -m yoxa discover without the library: exit $status, not 1"
grep -q "install the package libyoxa0" "$work/err.txt" || { cat "$work/err.txt"; fail "no hint what to install"; }
[[ ! -s $work/out.txt ]] || fail "a failed discovery printed a result: $(cat "$work/out.txt")"

step "python -m yoxa discover"
export YOXA_LIBRARY=$library
(cd "$work/run" && "$venv_python" -m yoxa discover) > "$work/out.txt" || fail "python -m yoxa discover"
cat "$work/out.txt"
grep -Eq "^[1-9][0-9]* sensors? found$" "$work/out.txt" || fail "no simulated sensor found"

step "the README's first Python program"
awk '/^## Python/ { section = 1 } section && /^```python/ { code = 1; next } code && /^```/ { exit } code' \
  "$source/README.md" > "$work/run/first.py"
[[ -s $work/run/first.py ]] || fail "no Python program in the README's Python section"
(cd "$work/run" && "$venv_python" first.py) || fail "the README's first Python program"
echo "ok"
