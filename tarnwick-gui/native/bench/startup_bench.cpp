// Time from process start to the page's first invoke, with the real window and
// the embedded page. The parent starts itself as a child several times and
// reports the median; run it on a display (xvfb-run -a).
//   gui_startup_bench [RUNS]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands.hpp"
#include "shell/shell.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: comparable across processes

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The child: the product's window and page; its first invoke ends the run.
int child() {
  namespace shell = tarnwick_gui::shell;
  shell::ShellConfig config;
  config.commands = tarnwick_gui::page_commands();
  config.commands.add("get_state",
                      {{}, false, [](tarnwick_gui::Invocation) -> boost::asio::awaitable<tarnwick_gui::CommandResult> {
                         std::printf("%lld\n", static_cast<long long>(now_ns()));
                         std::fflush(stdout);
                         std::_Exit(0);
                         co_return nlohmann::json(nullptr);
                       }});
  auto status = shell::run_shell(std::move(config));
  if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
  return 101;
}

// One child run: milliseconds from spawn to first invoke, or a negative value on failure.
double run_once(const char* self) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--child"), nullptr};
  pid_t pid = 0;
  std::int64_t start = now_ns();
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return -1;
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (out.empty()) return -1;
  return static_cast<double>(std::strtoll(out.c_str(), nullptr, 10) - start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    double t = run_once("/proc/self/exe");
    if (t < 0) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    std::printf("run %d: %.1f ms\n", i + 1, t);
    ms.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the page processes of the last run go
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first invoke: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", ms[ms.size() / 2],
              ms.front(), ms.back(), runs);
  return 0;
}
