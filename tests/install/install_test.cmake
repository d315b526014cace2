# cmake -P install_test.cmake with BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, PYTHONDIR, PYTHON, CC, CXX,
# PKG_CONFIG and GENERATOR set.
cmake_minimum_required(VERSION 3.16)
set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})

function(run what)
  cmake_parse_arguments(R "" "OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${R_COMMAND}\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

# A program that loads the SDK must take libyoxa.so and the simulator from the prefix, not from the build.
function(expect_installed what output)
  string(REGEX MATCHALL "calling init: [^\n]*" inits "${output}")
  set(loaded "")
  foreach(line ${inits})
    string(REGEX REPLACE "calling init: ([^ \t]*).*" "\\1" path "${line}")
    get_filename_component(path "${path}" REALPATH)
    list(APPEND loaded "${path}")
  endforeach()
  foreach(library libyoxa.so.0 libyoxabase.so)
    get_filename_component(expected ${libdir}/${library} REALPATH)
    if(NOT expected IN_LIST loaded)
      message(FATAL_ERROR "${what} did not load ${expected}; it loaded ${loaded}")
    endif()
  endforeach()
endfunction()

# Runs a program with the dynamic loader telling which files it loads.
function(run_installed what)
  set(ENV{LD_DEBUG} files)
  run("${what}" COMMAND ${ARGN} OUTPUT out)
  unset(ENV{LD_DEBUG})
  expect_installed("${what}" "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/yoxa/yoxa.h bin/yoxa ${LIBDIR}/libyoxa.so ${LIBDIR}/libyoxabase.so
        ${LIBDIR}/cmake/yoxa/yoxaConfigVersion.cmake ${LIBDIR}/pkgconfig/yoxa.pc ${PYTHONDIR}/yoxa/__init__.py)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ_SYMLINK ${libdir}/libyoxa.so soname)
if(NOT soname MATCHES "^libyoxa\\.so\\.[0-9]+$")
  message(FATAL_ERROR "libyoxa.so points to ${soname}, not to the versioned name")
endif()

# The examples through find_package, as a project of their own.
run("examples through find_package (configure)"
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake -G ${GENERATOR}
            -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run("examples through find_package (build)" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)

# The examples through pkg-config, with nothing but the compiler.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run("pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs yoxa OUTPUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
run("grab.c through pkg-config"
    COMMAND ${CC} ${SOURCE_DIR}/examples/grab.c ${flags} -pthread -o ${WORK_DIR}/pkgconfig/grab)
run("connect.c through pkg-config"
    COMMAND ${CC} ${SOURCE_DIR}/examples/connect.c ${flags} -o ${WORK_DIR}/pkgconfig/connect)
run("grab.cpp through pkg-config"
    COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/examples/grab.cpp ${flags} -pthread -o ${WORK_DIR}/pkgconfig/grab_cxx)
run("lines.c through pkg-config"
    COMMAND ${CC} ${SOURCE_DIR}/examples/lines.c ${flags} -pthread -o ${WORK_DIR}/pkgconfig/lines)
run("batch.cpp through pkg-config"
    COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/examples/batch.cpp ${flags} -pthread -o ${WORK_DIR}/pkgconfig/batch_cxx)

# Against the installed simulator: the pkg-config build through the loader's path, the CMake build through
# its run path.
set(ENV{LD_LIBRARY_PATH} ${libdir})
run_installed("grab (pkg-config build)" ${WORK_DIR}/pkgconfig/grab)
unset(ENV{LD_LIBRARY_PATH})
run_installed("grab_cxx (find_package build)" ${WORK_DIR}/cmake/example_grab_cxx)
run_installed("installed yoxa tool" ${prefix}/bin/yoxa discover)

# A project outside the repository: three lines beyond the two every CMake project has.
file(WRITE ${WORK_DIR}/scratch/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.16)
project(scratch C)
find_package(yoxa REQUIRED)
add_executable(first first.c)
target_link_libraries(first PRIVATE yoxa::yoxa)
]=])
file(COPY_FILE ${SOURCE_DIR}/examples/connect.c ${WORK_DIR}/scratch/first.c)
run("scratch project (configure)"
    COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/scratch -B ${WORK_DIR}/scratch/build -G ${GENERATOR}
            -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC})
run("scratch project (build)" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/scratch/build)
run_installed("scratch project (run)" ${WORK_DIR}/scratch/build/first)

# The installed Python package finds the installed library by itself.
set(ENV{PYTHONPATH} ${prefix}/${PYTHONDIR})
run_installed("installed Python package" ${PYTHON} -c [=[
import yoxa
with yoxa.open() as lib:
    points = lib.connect(0).grab(frames=3)
    assert points.frames == 3 and points.data.shape[1] == 3, points
]=])
