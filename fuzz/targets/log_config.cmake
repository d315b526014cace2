yoxa_add_fuzzer(log_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_config.cpp)
