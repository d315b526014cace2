yoxa_add_fuzzer(zcompensation SOURCES ${CMAKE_CURRENT_LIST_DIR}/zcompensation.cpp)
