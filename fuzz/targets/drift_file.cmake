yoxa_add_fuzzer(drift_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/drift_file.cpp)
