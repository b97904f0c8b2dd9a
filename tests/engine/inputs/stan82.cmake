# Uncompressed RTP video input: the parsers and the assembler.
corvano_test(test_stan82_parsers SOURCES test_stan82_parsers.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
