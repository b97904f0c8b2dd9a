# corvano-cli: a host of the engine for the command line. Like the player it
# loads libcorvano64.so by name at run time, so it links no engine code; the
# library beside it is found through $ORIGIN.
add_executable(corvano-cli corvano_cli.cpp cli_window.cpp)
target_include_directories(corvano-cli PRIVATE ${CMAKE_SOURCE_DIR}/engine)
# --window: a plain X11 window of its own, made with xcb.
pkg_check_modules(CLI_XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(corvano-cli PRIVATE ${CMAKE_DL_LIBS} PkgConfig::CLI_XCB)
set_target_properties(corvano-cli PROPERTIES
  BUILD_RPATH "$ORIGIN"
  INSTALL_RPATH "$ORIGIN;${CORVANO_ENGINE_INSTALL_RPATH}")
# DT_RPATH rather than DT_RUNPATH: under the sanitizers dlopen is called from
# the sanitizer's runtime, and only an RPATH of the executable is searched on
# behalf of another caller.
target_link_options(corvano-cli PRIVATE -Wl,--disable-new-dtags)
add_dependencies(corvano-cli corvano64)
install(TARGETS corvano-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
corvano_manpage(corvano-cli "command-line host of the corvano64 streaming engine"
  ${CMAKE_CURRENT_LIST_DIR}/corvano_cli.h2m)
