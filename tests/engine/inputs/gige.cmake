# GigE Vision input: the GVSP assembler and display frames (pure), and the
# input against aravis's fake camera.
corvano_test(test_gige_gvsp SOURCES test_gige_gvsp.cpp LIBS corvano_core LABELS unit TIMEOUT 120)
# Against aravis's fake camera, through the loaded library. The camera's
# control port is fixed: one such test at a time.
corvano_test(test_gige_camera SOURCES test_gige_camera.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit" TIMEOUT 300)
target_include_directories(test_gige_camera PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_gige_camera corvano64)
set_tests_properties(test_gige_camera PROPERTIES RESOURCE_LOCK gige_fake_camera)
# corvano-cli showing the camera in its window and recording it.
corvano_test(test_gige_cli SOURCES test_gige_cli.cpp LABELS "x11;peer" TIMEOUT 180)
target_include_directories(test_gige_cli PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_gige_cli corvano-cli)
set_tests_properties(test_gige_cli PROPERTIES RESOURCE_LOCK gige_fake_camera)
# The receiver through the kernel's packet ring and through its UDP socket.
corvano_test(test_gige_receiver SOURCES test_gige_receiver.cpp LIBS corvano_core LABELS "peer;unit" TIMEOUT 300)
add_dependencies(test_gige_receiver gvsp_sender)
set_tests_properties(test_gige_receiver PROPERTIES RESOURCE_LOCK gige_fake_camera)
# Every camera format and stream form from tools/gvsp_sender, through the
# loaded library, against ffmpeg's conversion of the same bytes.
corvano_test(test_gige_formats SOURCES test_gige_formats.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit" TIMEOUT 300)
target_include_directories(test_gige_formats PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_gige_formats corvano64 gvsp_sender)
# The packet ring as an opt-in, and what the system counts while it is on.
corvano_test(test_gige_ring SOURCES test_gige_ring.cpp LIBS corvano_core LABELS "peer;unit" TIMEOUT 120)
add_dependencies(test_gige_ring gvsp_sender)
