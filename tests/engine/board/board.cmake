# The encoder-board stream: frame protocol, composition, pacing, and the
# whole instance fed by the board simulator.
corvano_test(test_frame_protocol SOURCES test_frame_protocol.cpp
  LIBS corvano_core LABELS "unit" TIMEOUT 120)
target_include_directories(test_frame_protocol PRIVATE ${CMAKE_SOURCE_DIR}/tools)
