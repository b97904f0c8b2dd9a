# The encoder-board decoder reads its start background (PNG) with OpenCV.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
target_link_libraries(corvano_core PUBLIC opencv_core opencv_imgproc opencv_imgcodecs)
