# The KLV time stamp parser of the player, built from its widget-free source
# directly: the fuzz build leaves the player out.
corvano_fuzz(fuzz_klv_time
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_klv_time.cpp ${CMAKE_SOURCE_DIR}/player/klv_time.cpp)
target_include_directories(fuzz_klv_time PRIVATE ${CMAKE_SOURCE_DIR}/player)
