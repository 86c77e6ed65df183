// File: tests/tools/Hostile_test.cpp
// The hostile files through `kvuxml validate`, `kvuxml inspect` and `kvuxml inspect
// --validate`, each run as a process under a time and an address-space limit in a German
// locale: each ends with its exit status and the line that names the failure, prints nothing
// of the marker files, writes no file and opens no connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "KvHostile.h"
#include "KvTestSupport.h"

using namespace kvtest::hostile;

namespace {

const unsigned kSeconds = Limits{}.seconds;

struct ToolRun {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs the tool with `args` in `dir`, under the limits, with the German locale in its
// environment.
ToolRun RunTool(const std::string& dir, const std::vector<std::string>& args) {
  ToolRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (AddressSpaceLimited()) {
      rlimit limit{Limits{}.address_space, Limits{}.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    alarm(kSeconds);
    std::vector<char*> argv;
    std::string tool = KVUXML_TOOL_PATH;
    argv.push_back(tool.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 30);
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[1 << 14];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

class HostileToolTest : public kvtest::TempDirTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(m_listener.Listening());
    m_scene.dir = Dir();
    m_scene.url = m_listener.Url("");
    WriteMarkerFiles(m_scene);
    kvtest::WriteFile(Path("input.xml"), GetParam().document(m_scene));
  }

  // Runs the tool on input.xml and checks what every run must satisfy.
  ToolRun Run(const std::vector<std::string>& args) {
    const std::string before = ListFiles(Dir());
    ToolRun run = RunTool(Dir(), args);
    EXPECT_TRUE(run.exited) << "killed by signal " << run.signal
                            << (run.signal == SIGALRM ? " (time limit)" : "") << "\n"
                            << run.err;
    EXPECT_EQ(run.out.find(kMarker), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kMarker), std::string::npos) << run.err;
    EXPECT_FALSE(m_listener.Contacted()) << "a connection was made";
    EXPECT_EQ(ListFiles(Dir()), before) << "files were written";
    return run;
  }

  LocalListener m_listener;
  Scene m_scene;
};

std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

TEST_P(HostileToolTest, Validate) {
  ToolRun run = Run({"validate", "--jobs", "1", "input.xml"});
  // Worker processes, each under the time limit, give the same verdict.
  ToolRun workers = Run({"validate", "--jobs", "2", "--timeout", std::to_string(kSeconds - 10),
                         "input.xml", "input.xml"});
  EXPECT_EQ(workers.status, run.status);
  EXPECT_EQ(workers.out, run.out + run.out);
  const Expect& expect = GetParam().expect;
  switch (expect.validator) {
    case kValid:
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.rfind("input.xml: valid, file version ", 0), 0u) << run.out;
      break;
    case kInvalid:
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(run.out.rfind("input.xml:", 0), 0u) << run.out;
      EXPECT_NE(run.out.find(": error: "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("(code " + Hex(expect.error) + ")"), std::string::npos) << run.out;
      break;
    default:
      // No schema found: the tool says why, or gives the parser's error for a file that is
      // not well-formed before its document element.
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_TRUE(run.out.rfind("input.xml: error: schema not found: ", 0) == 0 ||
                  std::regex_match(run.out, std::regex("input\\.xml:[0-9]+:[0-9]+: error: .* "
                                                       "\\(code 0x80A1000[0-9A-F]\\)\n")))
          << run.out;
  }
}

// inspect ends as the read stream's Open does: the tree, or the stream's error code.
void ExpectInspected(const ToolRun& run, int code) {
  if (code == kOpens) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("input.xml: file version ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("exchange."), std::string::npos) << run.out;
  } else {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("input.xml: error " + std::to_string(code) + " ("), std::string::npos)
        << run.err;
  }
}

TEST_P(HostileToolTest, Inspect) {
  ExpectInspected(Run({"inspect", "input.xml"}), GetParam().expect.plain);
}

TEST_P(HostileToolTest, InspectValidating) {
  ExpectInspected(Run({"inspect", "--validate", "input.xml"}), GetParam().expect.validating);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileToolTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
