# split_sender: the split-picture sender the tests use and people run by hand.
pkg_check_modules(SPLIT_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
add_executable(split_sender ${CMAKE_CURRENT_SOURCE_DIR}/split_sender.cpp)
target_link_libraries(split_sender PRIVATE PkgConfig::SPLIT_FFMPEG)
install(TARGETS split_sender RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
corvano_manpage(split_sender "split-picture sender: a picture as separately coded slices over UDP")
