// Headless picture consumer (placeholder until it lands).
#include "instance.h"

void* task_fack_disp(void* param) { return task_display(param); }
