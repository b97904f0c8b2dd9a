# gvsp_sender: a GigE Vision stream source (GVSP over UDP) at any rate and
# packet size, for the GigE input's tests and benchmark.
add_executable(gvsp_sender gvsp_sender.cpp)
install(TARGETS gvsp_sender RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
corvano_manpage(gvsp_sender "GigE Vision stream sender (GVSP over UDP)")
