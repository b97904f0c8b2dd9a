# The field harness: ffmpeg senders that join, restart, pause, lose, change
# size, PIDs or SSRC against the loaded library. Two entries so the joins and
# the sender events run side by side.
corvano_test(test_field SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_field.cpp LIBS ${CMAKE_DL_LIBS} Threads::Threads
  LABELS peer TIMEOUT 600)
target_include_directories(test_field PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(test_field corvano64 corvano-cli)
set_tests_properties(test_field PROPERTIES ENVIRONMENT "${CORVANO_TEST_ENV};GTEST_FILTER=Field.*:FieldPorts.*")
corvano_add_test(test_field_events "peer" $<TARGET_FILE:test_field> --gtest_filter=Senders/FieldEvents.*)
set_tests_properties(test_field_events PROPERTIES TIMEOUT 600)
