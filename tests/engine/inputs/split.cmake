# Split-picture input: wire format, reassembly, combine, and the whole path
# against the split sender.
corvano_test(split_test_parsers SOURCES split_test_parsers.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
corvano_test(split_test_reassembly SOURCES split_test_reassembly.cpp LIBS corvano_core LABELS unit TIMEOUT 60)
corvano_test(split_test_pictures SOURCES split_test_pictures.cpp LIBS corvano_core LABELS "unit;peer" TIMEOUT 300)
add_dependencies(split_test_pictures split_sender)
