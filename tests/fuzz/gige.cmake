# The GigE input's assembler of GVSP datagrams.
corvano_fuzz(fuzz_gige_assembler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_gige_assembler.cpp LIBS corvano_core)
