# Installing the SDK: the library with its version links and public headers, the yoxa tool, the simulator
# (optional), the Python package, a CMake package (find_package(yoxa) -> yoxa::yoxa) and a pkg-config file.
# Every install rule names its component, and cpack -G DEB makes one Debian package of each:
#   runtime    libyoxa0        the library
#   dev        libyoxa-dev     headers, the libyoxa.so link, the CMake package, the pkg-config file
#   tools      yoxa-tools      the tool, its manual page, the viewer's page (share/yoxa/www)
#   python     python3-yoxa    the Python package
#   simulator  yoxa-simulator  the simulator, as the transport libyoxabase.so beside libyoxa.so
# A file installed under no component lands in no package.
#
# Included from the top-level CMakeLists.txt once the library, the simulator and the tool exist.

# Debian's loader, pkg-config and CMake look in lib/<triplet> under /usr/local as under /usr, and Debian
# packages must put their libraries there; packages are made from the build tree at hand, usually one for
# /usr/local. So lib/<triplet> is the default under both prefixes on a multiarch system. A
# CMAKE_INSTALL_LIBDIR given when the tree is first configured wins.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$"
   AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A user with real sensors installs without the simulator and puts the sensor maker's transport library
# libyoxabase.so beside libyoxa.so instead: libyoxa.so looks for it in its own folder.
option(YOXA_INSTALL_SIMULATOR "Install the simulator as libyoxabase.so beside libyoxa.so" ON)
option(YOXA_INSTALL_PYTHON "Install the Python package yoxa" ON)
# Debian's interpreter reads /usr/lib/python3/dist-packages; other prefixes need PYTHONPATH.
set(YOXA_INSTALL_PYTHONDIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package goes, relative to the install prefix")
# The Python tests use Debian's interpreter, which has python3-numpy; another python3 on PATH may not.
set(YOXA_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for the Python tests (with numpy)")
set(YOXA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/yoxa)
set(YOXA_PACKAGE_MAINTAINER "Seed 4c91c1ab maintainers <maintainers@users.noreply.c-seed-4c91c1ab.example>"
    CACHE STRING "Maintainer field of the Debian packages")

# Installed programs find libyoxa.so in the library folder, wherever the prefix is.
file(RELATIVE_PATH _yoxa_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(yoxa_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${_yoxa_bin_to_lib}")
# Users of the installed package see the installed headers, not this source tree.
set_target_properties(yoxa PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")

install(TARGETS yoxa EXPORT yoxaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/yoxa DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")
install(TARGETS yoxa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(YOXA_INSTALL_SIMULATOR)
  install(TARGETS yoxabase LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator)
endif()

# Debian wants manual pages and changelogs compressed, without a name or time stamp in the header.
find_program(YOXA_GZIP gzip REQUIRED)
function(yoxa_gzip target source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"" sh ${YOXA_GZIP}
                             ${source} ${output}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
if(TARGET yoxa_man)
  yoxa_gzip(yoxa_man_gz ${PROJECT_BINARY_DIR}/share/man/man1/yoxa.1 ${PROJECT_BINARY_DIR}/install/yoxa.1.gz)
  add_dependencies(yoxa_man_gz yoxa_man)
  install(FILES ${PROJECT_BINARY_DIR}/install/yoxa.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
# The page of yoxa view, which finds it at ../share/yoxa/www from the tool, and three.js where Debian's
# libjs-three puts it.
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/www)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/yoxa/www COMPONENT tools)
endif()
if(YOXA_THREE_DIR MATCHES "^/usr/share/javascript/")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS libjs-three)
endif()

# CMake package.
install(EXPORT yoxaTargets NAMESPACE yoxa:: DESTINATION ${YOXA_CMAKE_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/yoxaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/yoxaConfig.cmake
                              INSTALL_DESTINATION ${YOXA_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/yoxaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/yoxaConfig.cmake ${PROJECT_BINARY_DIR}/install/yoxaConfigVersion.cmake
        DESTINATION ${YOXA_CMAKE_INSTALL_DIR} COMPONENT dev)

# pkg-config. The prefix is the one of the install run (cmake --install --prefix, cpack), known only then.
set(YOXA_PREFIX "@YOXA_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/yoxa.pc.in ${PROJECT_BINARY_DIR}/install/yoxa.pc.in @ONLY)
install(CODE "
  set(_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  file(READ \"${PROJECT_BINARY_DIR}/install/yoxa.pc.in\" _pc)
  string(REPLACE \"@YOXA_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
  file(MAKE_DIRECTORY \"\${_pc_dir}\")
  message(STATUS \"Installing: \${_pc_dir}/yoxa.pc\")
  file(WRITE \"\${_pc_dir}/yoxa.pc\" \"\${_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc_dir}/yoxa.pc\")
" COMPONENT dev)

# Python package: pure Python over the C interface. It finds the installed libyoxa.so by the relative
# path written here, else through the loader.
if(YOXA_INSTALL_PYTHON)
  file(RELATIVE_PATH _yoxa_py_to_lib /${YOXA_INSTALL_PYTHONDIR}/yoxa /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" _yoxa_py_to_lib "${_yoxa_py_to_lib}")
  file(WRITE ${PROJECT_BINARY_DIR}/install/_installed.py
       "# Written when the package was installed: where libyoxa.so is, relative to this folder.\n"
       "LIBRARY = \"${_yoxa_py_to_lib}/libyoxa.so.${PROJECT_VERSION_MAJOR}\"\n")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/yoxa DESTINATION ${YOXA_INSTALL_PYTHONDIR} COMPONENT python
          PATTERN __pycache__ EXCLUDE)
  install(FILES ${PROJECT_BINARY_DIR}/install/_installed.py DESTINATION ${YOXA_INSTALL_PYTHONDIR}/yoxa
          COMPONENT python)
endif()

# --- Debian packages: cpack -G DEB in the build folder ---
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
# cpack (and make install) take the tree as built: their build of every target first, which finds nothing
# to do after a build, costs half a minute on a busy machine.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(YOXA_INSTALL_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(YOXA_INSTALL_SIMULATOR)
  list(APPEND CPACK_COMPONENTS_ALL simulator)
endif()
set(CPACK_PACKAGE_NAME libyoxa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${YOXA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE libyoxa)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${YOXA_LIB_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/YoxaDebianScripts.cmake)
# Packages of the other components depend on libyoxa0 of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)

# yoxa_debian_package(component name section description...): the package of a component, with its copyright
# file and changelog (installed only for the component's own install, which is what cpack runs).
set(_yoxa_changelog_gz ${PROJECT_BINARY_DIR}/install/changelog.gz)
yoxa_gzip(yoxa_changelog_gz ${PROJECT_SOURCE_DIR}/packaging/changelog ${_yoxa_changelog_gz})
function(yoxa_debian_package component name section)
  string(TOUPPER ${component} c)
  string(CONCAT description ${ARGN})
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${description}" PARENT_SCOPE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_yoxa_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

yoxa_debian_package(runtime libyoxa${PROJECT_VERSION_MAJOR} libs
  "SDK of the line-confocal 3-D profile sensors\n"
  "libyoxa finds the sensors on the network, connects up to ten, configures\n"
  "them through named parameters and delivers raw images, peaks, calibrated\n"
  "point clouds, the lines of each layer of a transparent object and height\n"
  "images through callbacks.\n"
  "\n"
  "It drives the sensors through the transport library libyoxabase.so, which it\n"
  "loads from its own folder: yoxa-simulator or the sensor maker's transport\n"
  "package provides it.")
# Without a transport the library finds no sensor; the simulator is one, the sensor maker's another.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "yoxa-simulator | libyoxabase")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)

yoxa_debian_package(dev libyoxa-dev libdevel
  "SDK of the line-confocal 3-D profile sensors - development files\n"
  "libyoxa finds line-confocal 3-D profile sensors on the network and delivers\n"
  "their measurements through callbacks.\n"
  "\n"
  "This package holds the C and C++ headers, the libyoxa.so link, the CMake\n"
  "package (find_package(yoxa) gives the target yoxa::yoxa) and the pkg-config\n"
  "file yoxa.pc.")

yoxa_debian_package(tools yoxa-tools science
  "command-line tool of the line-confocal 3-D profile sensors\n"
  "yoxa lists the sensors on the network, shows and sets their parameters,\n"
  "grabs points, lines and height images to files, records and replays,\n"
  "calibrates and updates firmware. It is built on libyoxa.")

if(YOXA_INSTALL_PYTHON)
  yoxa_debian_package(python python3-yoxa python
    "Python interface to the SDK of the line-confocal 3-D profile sensors\n"
    "The module yoxa calls libyoxa through ctypes: it discovers and connects the\n"
    "sensors, sets their parameters and hands points, lines and height images\n"
    "over as NumPy arrays. python3 -m yoxa discover lists the sensors on the\n"
    "network.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
endif()

if(YOXA_INSTALL_SIMULATOR)
  yoxa_debian_package(simulator yoxa-simulator libs
    "simulated line-confocal 3-D profile sensors for libyoxa\n"
    "This transport library stands in for the sensor maker's libyoxabase.so:\n"
    "libyoxa finds simulated sensors through it, which answer like real ones and\n"
    "image a built-in scene, so that programs and the tool run without hardware.\n"
    "\n"
    "It has the name of the sensor maker's transport and takes its place beside\n"
    "libyoxa: installing that transport removes this package.")
  # libyoxabase names the transport, whoever makes it: one at a time, and a real one replaces this one.
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_PROVIDES libyoxabase)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONFLICTS libyoxabase)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_REPLACES libyoxabase)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
endif()
include(CPack)
