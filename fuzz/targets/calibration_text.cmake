yoxa_add_fuzzer(calibration_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration_text.cpp)
