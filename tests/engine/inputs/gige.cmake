# GigE Vision input: the GVSP assembler and display frames (pure), and the
# input against aravis's fake camera.
corvano_test(test_gige_gvsp SOURCES test_gige_gvsp.cpp LIBS corvano_core LABELS unit TIMEOUT 120)
