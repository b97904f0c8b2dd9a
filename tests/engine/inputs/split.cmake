# Split-picture input: wire format, reassembly, combine, and the whole path
# against the split sender.
corvano_test(split_test_parsers SOURCES split_test_parsers.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
