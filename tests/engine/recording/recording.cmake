# Tag index files: internal API through the engine's core library.
corvano_test(test_sdx_index SOURCES test_sdx_index.cpp LIBS corvano_core LABELS "unit;tsan" TIMEOUT 120)
