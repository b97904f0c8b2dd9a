# The route stream of the live input through the loaded library.
corvano_test(test_route_stream SOURCES test_route_stream.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit;tsan" TIMEOUT 200)
target_include_directories(test_route_stream PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine/recording)
add_dependencies(test_route_stream corvano64)
