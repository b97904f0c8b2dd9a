/* Entry of the C host, callable from the C++ test that runs it. */
#ifndef TESTS_ENGINE_C_HOST_H
#define TESTS_ENGINE_C_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the whole open/set/start/stop/close round went as expected;
 * otherwise -1 and a one-line reason in msg. */
int corvano_c_host_run(char* msg, size_t msg_size);

#ifdef __cplusplus
}
#endif

#endif
