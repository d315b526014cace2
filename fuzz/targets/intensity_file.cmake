yoxa_add_fuzzer(intensity_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/intensity_file.cpp)
