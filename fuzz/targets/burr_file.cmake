yoxa_add_fuzzer(burr_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/burr_file.cpp)
