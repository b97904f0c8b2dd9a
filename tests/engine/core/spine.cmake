# Engine spine: the table as a host sees it (the library loaded by name),
# a host written in C, and the instance, dispatcher, analysers and log
# channels through the engine's internal seams.

# Hosts: the header only, the library found beside the test through $ORIGIN.
foreach(t test_engine_api test_c_host)
  if(t STREQUAL test_engine_api)
    corvano_test(${t} SOURCES test_engine_api.cpp LIBS ${CMAKE_DL_LIBS} LABELS "unit")
  else()
    corvano_test(${t} SOURCES c_host.c test_c_host.cpp LIBS ${CMAKE_DL_LIBS} LABELS "unit")
  endif()
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/engine)
  set_target_properties(${t} PROPERTIES BUILD_RPATH "$ORIGIN")
  # DT_RPATH rather than DT_RUNPATH: under the sanitizers dlopen is called
  # from the sanitizer's runtime, and only an RPATH of the executable is
  # searched on behalf of another caller.
  target_link_options(${t} PRIVATE -Wl,--disable-new-dtags)
  add_dependencies(${t} corvano64)
endforeach()

corvano_test(test_instance SOURCES test_instance.cpp LIBS corvano_core LABELS "unit")
corvano_test(test_dispatcher SOURCES test_dispatcher.cpp LIBS corvano_core LABELS "unit;tsan")
corvano_test(test_file_player_contract SOURCES test_file_player_contract.cpp LIBS corvano_core LABELS "unit;tsan")
corvano_test(test_txanalyzer SOURCES test_txanalyzer.cpp LIBS corvano_core LABELS "unit;tsan")
corvano_test(test_syslog SOURCES test_syslog.cpp LIBS corvano_core LABELS "unit;tsan")
corvano_test(test_instance_window SOURCES test_instance_window.cpp LIBS corvano_core LABELS "x11")

# The core depends on no input, board or stabiliser header.
add_test(NAME engine_core_includes COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_core_includes.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(engine_core_includes PROPERTIES LABELS "unit")
