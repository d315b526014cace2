# Installing the SDK: the library with its version links and public headers, the yoxa tool, the simulator
# (optional), the Python package, a CMake package (find_package(yoxa) -> yoxa::yoxa), a pkg-config file
# and a Debian package of the same tree (cpack -G DEB).
#
# Included from the top-level CMakeLists.txt once the library, the simulator and the tool exist.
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

# Installed programs find libyoxa.so in the library folder, wherever the prefix is.
file(RELATIVE_PATH _yoxa_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(yoxa_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${_yoxa_bin_to_lib}")
# Users of the installed package see the installed headers, not this source tree.
set_target_properties(yoxa PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                      "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>")

install(TARGETS yoxa EXPORT yoxaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/yoxa DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(TARGETS yoxa_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(YOXA_INSTALL_SIMULATOR)
  install(TARGETS yoxabase LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET yoxa_man)
  install(FILES ${CMAKE_BINARY_DIR}/share/man/man1/yoxa.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# CMake package.
install(EXPORT yoxaTargets NAMESPACE yoxa:: DESTINATION ${YOXA_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/yoxaConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/install/yoxaConfig.cmake
                              INSTALL_DESTINATION ${YOXA_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/yoxaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/yoxaConfig.cmake ${CMAKE_BINARY_DIR}/install/yoxaConfigVersion.cmake
        DESTINATION ${YOXA_CMAKE_INSTALL_DIR})

# pkg-config. The prefix is the one of the install run (cmake --install --prefix, cpack), known only then.
set(YOXA_PREFIX "@YOXA_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/yoxa.pc.in ${CMAKE_BINARY_DIR}/install/yoxa.pc.in @ONLY)
install(CODE "
  set(_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  file(READ \"${CMAKE_BINARY_DIR}/install/yoxa.pc.in\" _pc)
  string(REPLACE \"@YOXA_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
  file(MAKE_DIRECTORY \"\${_pc_dir}\")
  message(STATUS \"Installing: \${_pc_dir}/yoxa.pc\")
  file(WRITE \"\${_pc_dir}/yoxa.pc\" \"\${_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc_dir}/yoxa.pc\")
")

# Python package: pure Python over the C interface. It finds the installed libyoxa.so by the relative
# path written here.
if(YOXA_INSTALL_PYTHON)
  file(RELATIVE_PATH _yoxa_py_to_lib /${YOXA_INSTALL_PYTHONDIR}/yoxa /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" _yoxa_py_to_lib "${_yoxa_py_to_lib}")
  file(WRITE ${CMAKE_BINARY_DIR}/install/_installed.py
       "# Written when the package was installed: where libyoxa.so is, relative to this folder.\n"
       "LIBRARY = \"${_yoxa_py_to_lib}/libyoxa.so.${PROJECT_VERSION_MAJOR}\"\n")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/yoxa DESTINATION ${YOXA_INSTALL_PYTHONDIR}
          PATTERN __pycache__ EXCLUDE)
  install(FILES ${CMAKE_BINARY_DIR}/install/_installed.py DESTINATION ${YOXA_INSTALL_PYTHONDIR}/yoxa)
endif()

# Debian package of the same tree: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME yoxa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK of the line-confocal 3-D profile sensors, with a sensor simulator")
set(CPACK_PACKAGE_CONTACT "yoxa developers <yoxa@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${YOXA_LIB_DIR})
if(YOXA_INSTALL_PYTHON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
endif()
include(CPack)
