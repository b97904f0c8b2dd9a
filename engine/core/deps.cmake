# Libraries the core modules need beyond the base set.

# Sound files played on the host's request (audio).
pkg_check_modules(SFML_AUDIO REQUIRED IMPORTED_TARGET sfml-audio)
target_link_libraries(corvano_core PUBLIC PkgConfig::SFML_AUDIO)

# Xlib's error handler, set while the display renders into the host's window
# (display).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(corvano_core PUBLIC PkgConfig::X11)
