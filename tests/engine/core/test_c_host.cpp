/*
 * Runs the C host once and shows its message if the result is not 0.
 */
#include <gtest/gtest.h>

#include "c_host.h"

TEST(CHost, OpensStartsStopsAndClosesThroughTheTable) {
  char msg[256] = {0};
  EXPECT_EQ(corvano_c_host_run(msg, sizeof(msg)), 0) << msg;
}
