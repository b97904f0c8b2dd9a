# Libraries the engine's modules need beyond the core set above.

# Sound files played on the host's request (audio).
pkg_check_modules(SFML_AUDIO REQUIRED IMPORTED_TARGET sfml-audio)
target_link_libraries(corvano_core PUBLIC PkgConfig::SFML_AUDIO)
