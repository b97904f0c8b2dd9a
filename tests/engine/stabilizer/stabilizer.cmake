# The stabilisers on their own (filter, clamps, crops, refused pictures) and
# the display's stabilised path on decoded pictures of every format.
corvano_test(test_stabilizer_units SOURCES test_stabilizer_units.cpp LIBS corvano_core LABELS "unit" TIMEOUT 120)
corvano_test(test_stabilised_path SOURCES test_stabilised_path.cpp LIBS corvano_core LABELS "unit" TIMEOUT 180)
