# The demuxed live input: its pieces, the headless consumer and the data
# channel behind it.
corvano_test(test_input_units SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_input_units.cpp
  LIBS corvano_core LABELS unit TIMEOUT 120)

# Through the loaded library, against real senders and servers.
foreach(t test_live_udp test_live_rtp test_live_klv)
  corvano_test(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS ${CMAKE_DL_LIBS}
    LABELS peer unit TIMEOUT 300)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/engine/core
    ${CMAKE_SOURCE_DIR}/engine/inputs)
  add_dependencies(${t} corvano64 klv_ts_mux)
endforeach()
corvano_test(test_live_servers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_live_servers.cpp LIBS ${CMAKE_DL_LIBS}
  LABELS peer TIMEOUT 600)
target_include_directories(test_live_servers PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_live_servers corvano64)

# The stream announcement arrives on one fixed port.
set_tests_properties(test_input_units test_live_rtp PROPERTIES RESOURCE_LOCK corvano_port_5004)
