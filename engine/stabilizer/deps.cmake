# The stabilisers: feature tracking (video), corners and warps (imgproc),
# the transform estimate (calib3d), matrices (core). Only these modules are
# linked; the engine needs none of OpenCV's others.
find_package(OpenCV REQUIRED COMPONENTS core imgproc video calib3d)
target_link_libraries(corvano_core PUBLIC opencv_core opencv_imgproc opencv_video opencv_calib3d)
target_include_directories(corvano_core SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
