#!/usr/bin/env bash
# Configures this repository without the test frameworks, the two ways a user does: on its own with
# -DBUILD_TESTING=OFF, and added to another project with add_subdirectory (whose own BUILD_TESTING is on).
# GoogleTest and Google Benchmark are made unfindable, so a configure that asks for either fails. Then
# nothing but what is installed is built: no test, example or benchmark target.
#
# configure_test.sh CASE SOURCE_DIR WORK_DIR GENERATOR CC CXX   (CASE: no_tests or subproject)
set -euo pipefail
case=$1 source=$2 work=$3 generator=$4 cc=$5 cxx=$6

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
without_frameworks=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
common=(-G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${without_frameworks[@]}")

case $case in
  no_tests)
    cmake -S "$source" -B "$work/build" "${common[@]}" -DBUILD_TESTING=OFF > "$work/configure.log" 2>&1 \
      || { cat "$work/configure.log"; fail "configure with -DBUILD_TESTING=OFF"; }
    ;;
  subproject)
    mkdir -p "$work/outer"
    cat > "$work/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer C CXX)
include(CTest)
add_subdirectory("$source" yoxa)
foreach(target yoxa yoxabase yoxa_tool)
  if(NOT TARGET \${target})
    message(FATAL_ERROR "no target \${target}")
  endif()
endforeach()
# The library is built from the added project's own sources, not from paths under the outer project.
get_target_property(sources yoxa_objects SOURCES)
list(LENGTH sources count)
if(count LESS 10)
  message(FATAL_ERROR "the library has \${count} sources: \${sources}")
endif()
foreach(file \${sources})
  if(NOT EXISTS "\${file}")
    message(FATAL_ERROR "missing source \${file}")
  endif()
endforeach()
EOF
    cmake -S "$work/outer" -B "$work/build" "${common[@]}" > "$work/configure.log" 2>&1 \
      || { cat "$work/configure.log"; fail "configure as a subproject"; }
    ;;
  *) fail "unknown case $case" ;;
esac

tests=$(ctest --test-dir "$work/build" -N | sed -n 's/^Total Tests: //p')
[[ $tests == 0 ]] || fail "$tests tests registered"
targets=$(cmake --build "$work/build" --target help | grep -E '(_test|^\.\.\. (bench|example|fuzz)_)' || true)
[[ -z $targets ]] || fail "targets beyond what is installed:
$targets"
echo "ok"
