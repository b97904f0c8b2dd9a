# The player's settings file, stored password and command-line values. Built
# from the player's sources directly: the fuzz build leaves the player out.
find_package(Qt5 5.15 COMPONENTS Core Network)
pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
if(Qt5_FOUND AND SODIUM_FOUND)
  corvano_fuzz(fuzz_player_config
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_player_config.cpp ${CMAKE_SOURCE_DIR}/player/config/jsncfg.cpp
      ${CMAKE_SOURCE_DIR}/player/config/secret_box.cpp ${CMAKE_SOURCE_DIR}/player/config/cmdline.cpp
    LIBS Qt5::Core Qt5::Network PkgConfig::SODIUM)
  target_include_directories(fuzz_player_config PRIVATE ${CMAKE_SOURCE_DIR}/player)
endif()
