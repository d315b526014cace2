yoxa_add_fuzzer(recorded_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorded_files.cpp)
