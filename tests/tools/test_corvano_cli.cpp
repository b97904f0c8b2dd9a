// corvano-cli as a user runs it: usage, bad arguments, a timed headless
// run and Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

struct CliRun {
  int exit_code = -1;  // -1: killed or did not end in time
  std::string out, err;
  double seconds = 0;
  double seconds_after_interrupt = -1;  // from SIGINT to the end; -1 without one
};

// Falls back to the current directory when CORVANO_BIN_DIR is not set.
std::string cli_path() {
  const char* dir = getenv("CORVANO_BIN_DIR");
  return std::string(dir ? dir : ".") + "/corvano-cli";
}

// Runs the CLI with `args`; sends SIGINT once its output holds
// `interrupt_after` when given (a state, not a time: a loaded machine may
// take seconds to get there); kills it when it outlives `timeout_ms`.
CliRun run_cli(const std::vector<std::string>& args, int timeout_ms, const std::string& interrupt_after = "") {
  int out_pipe[2], err_pipe[2];
  CliRun r;
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
  std::string path = cli_path();
  Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, standard output and error go to separate pipes, so the tests can check that
    // one of them stayed empty.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails, and seen by the parent as exit code 127. _exit leaves out the
    // exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  // The parent must drop its write ends. While it held them, read would never report the end of
  // the output and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  bool interrupted = false, killed = false;
  Clock::time_point t_interrupt;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Ends when both pipes are closed, not when the child exits. Reading all the while also keeps
  // the child from blocking on a full pipe.
  while (open_fds > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Searches all output so far, not just the latest piece, so a text split over two reads is
    // still found. The flag limits it to one SIGINT.
    if (!interrupt_after.empty() && !interrupted && r.out.find(interrupt_after) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
      t_interrupt = Clock::now();
    }
    // The loop goes on after the kill: the child's death closes its pipe ends, which brings the
    // end of file that the loop waits for.
    if (!killed && ms >= timeout_ms) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The 50 ms limit lets the deadline be checked while the child is silent.
    if (poll(fds, 2, 50) <= 0) continue;
    for (pollfd& f : fds) {
      // POLLHUP counts as readable because a closed pipe may report it without POLLIN; read then
      // returns 0 and the descriptor is retired. poll ignores entries whose fd is -1.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof(buf));
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == out_pipe[0] ? r.out : r.err).append(buf, (size_t)n);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (interrupted) r.seconds_after_interrupt = std::chrono::duration<double>(Clock::now() - t_interrupt).count();
  // A run killed for its timeout, or ended by another signal, keeps the -1.
  if (!killed && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

int count_lines(const std::string& s) {
  int n = 0;
  // Counts newlines, so a last line without one is not counted: "a\nb" gives 1.
  for (char c : s) n += c == '\n';
  return n;
}

TEST(CorvanoCli, HelpPrintsUsage) {
  CliRun r = run_cli({"--help"}, 30000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: corvano-cli"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--seconds"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(CorvanoCli, BadArgumentsFailWithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-p", "udpts"},                                   // no port
      {"-p", "carrier-pigeon", "-P", "5000"},
      {"-p", "udpts", "-P", "70000"},
      {"-p", "udpts", "-P", "5000", "-g", "239.1.1"},
      {"-p", "rtsp-tcp", "-H", "127.0.0.1"},            // no path
      {"-p", "http"},                                   // no URL
      {"-p", "udpts", "-P", "5000", "--seconds"},       // value missing
      {"-p", "udpts", "-P", "5000", "stray"},
      {"-p", "rtp", "-P", "5000", "-t", "vp9"},
      {"-P", "5000"},                                   // no protocol
      {"-p", "udpts", "-P", "5000", "--stabilizer", "3"},
      {"-p", "udpts", "-P", "5000", "--stabilizer", "one"},
      {"-p", "udpts", "-P", "5000", "--stabilizer", "1"},  // no window to stabilise for
  };
  // Each case must end with code 2, one line on standard error that starts with the program name,
  // and nothing on standard output.
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    CliRun r = run_cli(args, 30000);
    EXPECT_EQ(r.exit_code, 2) << joined;
    EXPECT_EQ(count_lines(r.err), 1) << joined << "-> " << r.err;
    EXPECT_EQ(r.err.rfind("corvano-cli: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << joined << "-> " << r.out;
  }
}

TEST(CorvanoCli, ProtocolWithoutAnInputFailsAfterLoadingTheEngine) {
  CliRun r = run_cli({"-p", "0", "-P", "47041", "--seconds", "2"}, 30000);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The version line shows that this failure comes after the engine was loaded, unlike the
  // argument errors, which leave standard output empty.
  EXPECT_NE(r.out.find("corvano engine version 260368"), std::string::npos) << r.out;
  EXPECT_EQ(count_lines(r.err), 1) << r.err;
}

TEST(CorvanoCli, TimedHeadlessRunPrintsOneLineASecond) {
  // The long option names are used here, while the Ctrl-C test uses the short ones.
  CliRun r = run_cli({"--protocol", "udpts", "--port", "47042", "--delay", "300", "--seconds", "2"}, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("corvano engine version 260368\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[   1s] actions=stream size="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[   2s] actions=stream"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("time is up: stopping"), std::string::npos) << r.out;
  // A wide margin over the 2 seconds asked for, so a slow start passes but a run that ignores its
  // limit does not.
  EXPECT_LT(r.seconds, 30.0);
}

TEST(CorvanoCli, CtrlCStopsAndClosesCleanly) {
  char dir[] = "/tmp/corvano_cli_rec_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Waits for the state that includes recording, so the interrupt arrives while a recording is
  // active. If the text never appears, the run is killed after 60000 ms and exit_code is -1.
  CliRun r = run_cli({"-p", "udpts", "-P", "47043", "-r", dir}, 60000, "actions=stream+record");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("actions=stream+record"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("interrupted: stopping"), std::string::npos) << r.out;
  // Stopping waits for tasks that poll their run flag every 100 ms.
  EXPECT_GE(r.seconds_after_interrupt, 0.0);
  // This bound alone would accept the -1 of a run that was never interrupted; the check before it
  // rules that out.
  EXPECT_LT(r.seconds_after_interrupt, 10.0);
}

}  // namespace
