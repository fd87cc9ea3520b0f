// Runs the real binary and reads what it prints at start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// The last test copies the entries of this null-terminated array into the environment of the
// program it starts.
extern char** environ;

namespace {

struct Run {
  std::string out;
  // Stays -1 when the shell did not exit normally, a value no exit code (0 to 255) can take.
  int status = -1;
};

// The shell command runs without a display so the program stops right after
// start-up; `timeout` bounds it either way.
Run run_binary(const std::string& env, const std::string& args) {
  const std::string bin = std::string(TARNWICK_BINARY_DIR) + "/tarnwick-gui/native/tarnwick-gui";
  // Both strings go to the shell unquoted, so "ABAT --help" becomes two arguments and "NO_COLOR=
  // HOME=/nonexistent" two assignments. They stand before `timeout`, which hands them on to the
  // binary. Stderr is discarded, so `out` holds standard output alone.
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY " + env + " timeout 20 " + bin + " " + args + " 2>/dev/null";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  // Called after the read loop has met end of file, so the program is not cut off while still
  // writing. The result is a wait status, which has to be unpacked to get the exit code.
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(StartupTest, StartLineHasTheLogFormat) {
  const auto r = run_binary("NO_COLOR=1 HOME=/nonexistent", "");
  // Both spaces before INFO belong to the format. A search is used because more output may follow;
  // the position check below then proves nothing came before the line.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick_gui: Starting lsL2 GUI \(.+\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  EXPECT_EQ(m.position(0), 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(StartupTest, EmptyNoColorKeepsColour) {
  // Set but empty must count as not set: colour codes are expected even though the output goes to
  // a pipe.
  const auto r = run_binary("NO_COLOR= HOME=/nonexistent", "");
  EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwick_gui: Starting lsL2 GUI"), std::string::npos) << r.out;
}

TEST(StartupTest, HelpPrintsAndExitsZero) {
  const auto r = run_binary("NO_COLOR=1", "ABAT --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--log-file LOG_FILE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
}

std::string slurp(const std::filesystem::path& path) {
  // Reads to end of file instead of asking for a size, since files under /proc report a size of 0.
  // A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so children of children are found too; an index stays valid
  // when push_back moves the storage.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
      // are counted from the last one: "42 (a) b) S 7" gives parent 7.
      const auto close = stat.rfind(')');
      // A process that ended since the folder was listed reads as empty text and is passed over.
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == tree[i])
        tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

// A key given on the command line is blanked there once read: no command line
// of the program or of the processes it starts shows it.
TEST(StartupTest, ApiKeyLeavesNoCommandLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  char home[] = "/tmp/tarnwick-startup-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const std::string bin = std::string(TARNWICK_BINARY_DIR) + "/tarnwick-gui/native/tarnwick-gui";
  std::vector<std::string> args = {bin,         "ABAT",     "--api-key",
                                   "S3cr3tArg", "--remote", "ws://127.0.0.1:1/api/ws/l2?x=1&api_key=Emb3dded&y=2"};
  std::vector<std::string> env = {std::string("HOME=") + home, "NO_COLOR=1"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  // Pointers are taken only once both string vectors are complete, because a later push_back could
  // move the strings and leave them dangling.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Started directly, not through a shell: `pid` is then the program itself, and no shell's
  // command line carries the key.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);

  // The web engine's processes are up once the page has started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Three means the program and at least two processes below it.
  while (process_tree(pid).size() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto tree = process_tree(pid);
  EXPECT_GE(tree.size(), 3u) << "the web engine's processes did not start";
  for (pid_t p : tree) {
    // The kernel separates the arguments with NUL bytes; as spaces they let one search span
    // several arguments.
    std::string cmdline = slurp("/proc/" + std::to_string(p) + "/cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    SCOPED_TRACE(cmdline);
    EXPECT_EQ(cmdline.find("S3cr3tArg"), std::string::npos);
    EXPECT_EQ(cmdline.find("Emb3dded"), std::string::npos);
    // The program's own line must still show its arguments, each secret masked at its own length:
    // nine stars for S3cr3tArg, eight for Emb3dded.
    if (p == pid) {
      EXPECT_NE(cmdline.find("--api-key ********* --remote ws://127.0.0.1:1/api/ws/l2?x=1&api_key=********&y=2"),
                std::string::npos);
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // If the loop already reaped the program, this call returns -1, not 0, so SIGKILL goes only to
  // one still running after about five seconds.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
