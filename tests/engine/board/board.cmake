# The encoder-board stream: frame protocol, composition, pacing, and the
# whole instance fed by the board simulator.
corvano_test(test_frame_protocol SOURCES test_frame_protocol.cpp
  LIBS corvano_core LABELS "unit" TIMEOUT 120)
target_include_directories(test_frame_protocol PRIVATE ${CMAKE_SOURCE_DIR}/tools)

# Pictures read back through the overlay callback of a headless instance,
# against what board_sim's dump predicts.
pkg_check_modules(BOARD_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
find_package(OpenCV REQUIRED COMPONENTS core imgcodecs)
corvano_test(test_board_pictures SOURCES test_board_pictures.cpp
  LIBS ${CMAKE_DL_LIBS} PkgConfig::BOARD_TEST_AV opencv_core opencv_imgcodecs LABELS "unit;peer" TIMEOUT 300)
target_include_directories(test_board_pictures PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_board_pictures corvano64 board_sim)

corvano_test(test_board_units SOURCES test_board_units.cpp LIBS corvano_core LABELS "unit" TIMEOUT 60)

# The stream over time and the table of broken inputs (board_sim --fault).
corvano_test(test_board_stream SOURCES test_board_stream.cpp
  LIBS ${CMAKE_DL_LIBS} PkgConfig::BOARD_TEST_AV LABELS "unit;peer" TIMEOUT 400)
target_include_directories(test_board_stream PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_board_stream corvano64 board_sim)

# .ai replay through the engine's internals, and into a headless instance.
corvano_test(test_board_replay SOURCES test_board_replay.cpp
  LIBS corvano_core ${CMAKE_DL_LIBS} LABELS "unit;peer;tsan" TIMEOUT 200)
target_include_directories(test_board_replay PRIVATE ${CMAKE_SOURCE_DIR}/tools)
add_dependencies(test_board_replay corvano64 board_sim)

# corvano-cli with the encoder-board protocol, and the tools' arguments.
corvano_test(test_board_cli SOURCES test_board_cli.cpp LABELS "unit;peer" TIMEOUT 120)
target_include_directories(test_board_cli PRIVATE ${CMAKE_SOURCE_DIR}/engine)
target_link_libraries(test_board_cli PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_board_cli corvano-cli corvano64 board_sim)

# The stills writer: names, pixels, failures, the callback outside the lock.
# Not under ThreadSanitizer: reading the PNG back goes through libgdal, whose
# own lock order it reports.
corvano_test(test_stills SOURCES test_stills.cpp LIBS corvano_core opencv_core opencv_imgcodecs
  LABELS "unit" TIMEOUT 120)
