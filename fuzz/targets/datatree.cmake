yoxa_add_fuzzer(datatree SOURCES ${CMAKE_CURRENT_LIST_DIR}/datatree.cpp)
