yoxa_add_fuzzer(flash_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/flash_image.cpp)
