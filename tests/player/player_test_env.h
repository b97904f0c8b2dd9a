// Shared by the player's test programs: every run gets a private home folder
// (HOME and the XDG folders point into it), so nothing a test does touches
// the real user's settings.
#ifndef TESTS_PLAYER_TEST_ENV_H
#define TESTS_PLAYER_TEST_ENV_H

#include <functional>

#include <QString>

// The private home of this run.
QString test_home();

// Processes Qt events until `done` is true or `timeout_ms` has passed.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

#endif
