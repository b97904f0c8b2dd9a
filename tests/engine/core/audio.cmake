# Audio decoding and output: internal seams through the engine's core
# library, the table's audio operations through the loaded library.
corvano_test(test_audio SOURCES test_audio.cpp LIBS corvano_core LABELS "unit" TIMEOUT 240)

corvano_test(test_audio_api SOURCES test_audio_api.cpp LIBS ${CMAKE_DL_LIBS} LABELS "unit" TIMEOUT 120)
target_include_directories(test_audio_api PRIVATE ${CMAKE_SOURCE_DIR}/engine)
# The library beside the test is found the way the player finds it.
set_target_properties(test_audio_api PROPERTIES BUILD_RPATH "$ORIGIN")
add_dependencies(test_audio_api corvano64)
# An RPATH (not RUNPATH): under the sanitizers dlopen is called from their
# runtime, which searches only the executable's RPATH on our behalf.
target_link_options(test_audio_api PRIVATE -Wl,--disable-new-dtags)

# Live audio over UDP from an ffmpeg sender, two tracks.
corvano_test(test_audio_live SOURCES test_audio_live.cpp LIBS corvano_core LABELS "peer;unit" TIMEOUT 240)
