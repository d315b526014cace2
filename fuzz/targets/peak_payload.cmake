yoxa_add_fuzzer(peak_payload SOURCES ${CMAKE_CURRENT_LIST_DIR}/peak_payload.cpp)
