# Split-picture input: wire format, reassembly, combine, and the whole path
# against the split sender.
corvano_test(split_test_parsers SOURCES split_test_parsers.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
corvano_test(split_test_reassembly SOURCES split_test_reassembly.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
corvano_test(split_test_pictures SOURCES split_test_pictures.cpp LIBS corvano_core LABELS "unit;peer;tsan" TIMEOUT 300)
add_dependencies(split_test_pictures split_sender)

# Through the loaded library: protocol 6, the window, re-encoding, the relay.
pkg_check_modules(SPLIT_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
corvano_test(split_test_engine SOURCES split_test_engine.cpp LIBS ${CMAKE_DL_LIBS} PkgConfig::SPLIT_TEST_XCB
  LABELS "x11;peer;unit" TIMEOUT 300)
target_include_directories(split_test_engine PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(split_test_engine corvano64 corvano-cli split_sender)
corvano_test(split_test_frames SOURCES split_test_frames.cpp LIBS corvano_core LABELS "unit;tsan" TIMEOUT 120)
