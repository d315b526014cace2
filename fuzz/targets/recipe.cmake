yoxa_add_fuzzer(recipe SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe.cpp)
