pkg_check_modules(KLV_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_executable(klv_ts_mux ${CMAKE_CURRENT_SOURCE_DIR}/klv_ts_mux.cpp)
target_link_libraries(klv_ts_mux PRIVATE PkgConfig::KLV_FFMPEG)
