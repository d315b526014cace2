#!/usr/bin/env bash
# The Debian packages of this build tree as a user meets them: made by cpack, checked by lintian, installed
# together into a scratch root with dpkg, and used from there (the tool and the Python package discover the
# simulated sensors). apt's resolver then replaces the simulator with stand-ins for the sensor maker's
# transport.
#
# debian_test.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION LIBDIR PYTHON   (PYTHON: Debian's python3)
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 libdir=$5 python=$6
packages=(libyoxa0 libyoxa-dev yoxa-tools python3-yoxa yoxa-simulator)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work/debs" "$work/run"

if [[ $libdir != lib/*-linux-gnu ]]; then
  fail "this build tree installs libraries to $libdir, not to the multiarch folder; a tree configured" \
       "before that became the default keeps its old value: configure it again without CMakeCache.txt"
fi

step "cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
made=("$work/debs"/*.deb)
debs=()
for p in "${packages[@]}"; do
  deb=("$work/debs/${p}_${version}_"*.deb)
  [[ -f ${deb[0]} ]] || fail "no package $p among: ${made[*]##*/}"
  debs+=("${deb[0]}")
done
[[ ${#made[@]} == "${#packages[@]}" ]] || fail "more packages than asked for: ${made[*]##*/}"

step "lintian"
# Errors fail; the warnings that remain are explained on the packaging notes.
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"

step "changelog"
changelog_version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
[[ $changelog_version == "$version" ]] \
  || fail "packaging/changelog's last entry is $changelog_version, the packages are $version"

step "every installed file is in a package"
DESTDIR="$work/full" cmake --install "$build" --prefix /usr > /dev/null
(cd "$work/full" && find . ! -type d | sed 's|^\.||' | sort) > "$work/installed.txt"
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||'; done \
  | grep -v '/$' | sort -u > "$work/packaged.txt"
unpackaged=$(comm -23 "$work/installed.txt" "$work/packaged.txt")
[[ -z $unpackaged ]] || fail "installed, but in no package (an install rule without COMPONENT?):
$unpackaged"

step "install together into a scratch root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The scratch root holds only these packages: their dependencies are the host's. They carry no maintainer
# scripts, which dpkg would run chrooted into the scratch root, where there is no shell.
dpkg_root=(dpkg --root="$root" --force-not-root --force-depends --log=/dev/null)
dpkg_install() {
  "${dpkg_root[@]}" -i "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i $*"; }
}
dpkg_install "${debs[@]}"
for p in "${packages[@]}"; do
  state=$("${dpkg_root[@]}" -s "$p" | sed -n 's/^Status: //p')
  [[ $state == "install ok installed" ]] || fail "$p: $state"
done
[[ -f $root/usr/$libdir/libyoxabase.so && -L $root/usr/$libdir/libyoxa.so.0 ]] \
  || fail "the transport is not beside libyoxa.so in /usr/$libdir"

# Runs a program and checks that the libraries it loaded are the scratch root's.
run_from_root() {
  local what=$1; shift
  (cd "$work/run" && LD_DEBUG=files "$@") > "$work/out.txt" 2> "$work/err.txt" \
    || { cat "$work/out.txt"; grep -Ev '^ +[0-9]+:' "$work/err.txt"; fail "$what"; }
  local loaded expected
  loaded=$(sed -n 's/.*calling init: //p' "$work/err.txt" | xargs -r realpath)
  for library in libyoxa.so.0 libyoxabase.so; do
    expected=$(realpath "$root/usr/$libdir/$library")
    grep -qxF "$expected" <<< "$loaded" || fail "$what did not load $expected; it loaded:
$loaded"
  done
}

step "yoxa discover"
run_from_root "the installed tool" "$root/usr/bin/yoxa" discover --json
tool_ids=$("$python" -c 'import json, sys; print(" ".join(s["id"] for s in json.load(sys.stdin)))' < "$work/out.txt")
[[ -n $tool_ids ]] || fail "the installed tool found no simulated sensor"
echo "found: $tool_ids"

step "python3 -m yoxa discover"
run_from_root "the installed Python package" env PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  PYTHONDONTWRITEBYTECODE=1 "$python" -m yoxa discover --json
python_ids=$(sed -n '/^\[/,$p' "$work/out.txt" \
  | "$python" -c 'import json, sys; print(" ".join(s["id"] for s in json.load(sys.stdin)))')
[[ $python_ids == "$tool_ids" ]] || fail "the Python package found '$python_ids', the tool '$tool_ids'"

step "a transport package replaces the simulator"
# Stand-ins for the sensor maker's package, which knows nothing of ours: one named after the library, one
# that provides it. apt's resolver (simulating, over the host's packages and the scratch root's) must
# remove the simulator to install either, rather than let two packages own libyoxabase.so. (No archive
# lists: what is installed is all it needs.)
mkdir -p "$work/apt/partial"
for transport in "libyoxabase:" "vendor-transport:libyoxabase"; do
  name=${transport%%:*} provides=${transport#*:}
  tree=$work/$name
  mkdir -p "$tree/DEBIAN" "$tree/usr/$libdir"
  echo "not a library" > "$tree/usr/$libdir/libyoxabase.so"
  {
    echo "Package: $name"
    echo "Version: 1.0"
    echo "Architecture: $(dpkg --print-architecture)"
    echo "Maintainer: Test <test@example.org>"
    [[ -z $provides ]] || echo "Provides: $provides"
    echo "Description: stand-in for the transport library"
  } > "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$work/$name.deb" > /dev/null
  cat /var/lib/dpkg/status "$root/var/lib/dpkg/status" > "$work/status"
  apt-get -s -o Dir::State::status="$work/status" -o Dir::State::Lists="$work/apt" -o Dir::Cache="$work/apt" \
    install "$work/$name.deb" > "$work/apt.txt" 2>&1 || true
  grep -q "^Remv yoxa-simulator " "$work/apt.txt" && grep -q "^Inst $name " "$work/apt.txt" \
    || { cat "$work/apt.txt"; fail "installing $name does not remove yoxa-simulator"; }
done

step "python3 -m yoxa discover without a transport"
"${dpkg_root[@]}" -r yoxa-simulator > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
set +e
(cd "$work/run" && PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m yoxa discover) > "$work/out.txt" 2> "$work/err.txt"
status=$?
set -e
[[ $status == 1 ]] || fail "exit $status without a transport, not 1"
grep -q "install yoxa-simulator" "$work/err.txt" || { cat "$work/err.txt"; fail "no hint what to install"; }
echo "ok"
