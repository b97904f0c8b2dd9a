# The window renderer on a real X server (xvfb-run) with a real sender: a
# host of its own that makes a plain X11 window and loads the engine by name.
pkg_check_modules(DISPLAY_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
corvano_test(test_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_display.cpp
  LIBS ${CMAKE_DL_LIBS} PkgConfig::DISPLAY_TEST_XCB LABELS "x11;peer;unit" TIMEOUT 300)
target_include_directories(test_display PRIVATE ${CMAKE_SOURCE_DIR}/engine)
set_target_properties(test_display PROPERTIES BUILD_RPATH "$ORIGIN")
# DT_RPATH: under the sanitizers dlopen is called from the sanitizer's
# runtime, and only an RPATH of the executable is searched for it.
target_link_options(test_display PRIVATE -Wl,--disable-new-dtags)
add_dependencies(test_display corvano64)

# The X11 window layer: client size and the X error trap.
pkg_check_modules(DISPLAY_TEST_X11 REQUIRED IMPORTED_TARGET x11)
corvano_test(test_x11_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_x11_window.cpp
  LIBS corvano_core PkgConfig::DISPLAY_TEST_X11 LABELS "x11;unit" TIMEOUT 60)

# The same host on SDL's OpenGL renderer, the one a machine with a GPU gets
# (under Xvfb Mesa runs it on the CPU, so the engine would pick software).
# Not under the sanitizers: Mesa's CPU rasteriser loses small allocations of
# its own there, reported from code that is no longer mapped.
corvano_add_test(test_display_opengl "x11;peer" $<TARGET_FILE:test_display>)
set_property(TEST test_display_opengl APPEND PROPERTY ENVIRONMENT "SDL_RENDER_DRIVER=opengl")
set_tests_properties(test_display_opengl PROPERTIES TIMEOUT 300)

# The display task's start and stop, no X server needed.
corvano_test(test_display_task SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_display_task.cpp
  LIBS corvano_core LABELS "unit;tsan" TIMEOUT 120)
