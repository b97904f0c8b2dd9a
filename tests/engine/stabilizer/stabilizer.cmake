# The stabilisers on their own (filter, clamps, crops, refused pictures) and
# the display's stabilised path on decoded pictures of every format.
corvano_test(test_stabilizer_units SOURCES test_stabilizer_units.cpp LIBS corvano_core LABELS "unit" TIMEOUT 120)
corvano_test(test_stabilised_path SOURCES test_stabilised_path.cpp LIBS corvano_core LABELS "unit" TIMEOUT 180)

# In the engine's display on a real X server: shaky views made by ffmpeg,
# decoded and shown in a window, and once sent over UDP through the whole
# engine; the shown pictures' jitter measured by phase correlation against
# the same input without a stabiliser.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
corvano_test(test_stabilizer_jitter SOURCES test_stabilizer_jitter.cpp
  LIBS corvano_core opencv_core opencv_imgproc LABELS "x11;peer" TIMEOUT 400)

# The display task with a stabiliser on every kind of picture it is handed.
corvano_test(test_stabilizer_display SOURCES test_stabilizer_display.cpp
  LIBS corvano_core LABELS "x11;unit" TIMEOUT 180)
