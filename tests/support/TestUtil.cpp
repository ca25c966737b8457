/*
 * Test helpers: a temporary directory removed with its contents on destruction, and whole-file
 * reads and writes. FatalReportOf captures the standard error of a call that must end in a fatal
 * report. ChildProcess runs a program through fork and execv with standard input from /dev/null
 * and standard output and error sent to files under capture. Wait then collects the exit status
 * and both outputs.
 */
#include "TestUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Streaming the whole rdbuf reads the file in one step, binary bytes included.
  content << in.rdbuf();
  return content.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::string FatalReportOf(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const std::exception&) {
    // Any std::exception counts as the fatal report, and the text written to standard error up to
    // that point is returned.
    return testing::internal::GetCapturedStderr();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ADD_FAILURE() << "expected a fatal report; standard error was: " << err;
  return err;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildSetup& setup) {
  const std::string outPath = capture / "stdout";
  const std::string errPath = capture / "stderr";
  pid = fork();
  // The parent returns here with the child's pid, and only the child runs the setup below.
  if (pid != 0) return;
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = open("/dev/null", O_RDONLY);
  // A failed setup exits with 127, the same code as a failed execv below.
  if (out < 0 || err < 0 || in < 0 || chdir(setup.cwd.c_str()) != 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // putenv keeps the pointer instead of a copy. The strings of setup stay valid in the child's
  // copy of memory until execv replaces it.
  for (const std::string& entry : setup.extraEnv) putenv(const_cast<char*>(entry.c_str()));
  if (setup.fileSizeLimit > 0) {
    // Ignoring SIGXFSZ makes a write beyond the limit fail with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit),
                       static_cast<rlim_t>(setup.fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    // Killing and then waiting keeps a child that is still running from outliving its ChildProcess
    // object unreaped.
    Kill();
    Wait();
  }
}

void ChildProcess::Kill() {
  if (pid > 0) kill(pid, SIGKILL);
}

RunResult ChildProcess::Wait() {
  RunResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    // A signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Clearing pid keeps the destructor from killing or waiting a second time.
  pid = -1;
  result.out = ReadFileBytes(capture / "stdout");
  result.err = ReadFileBytes(capture / "stderr");
  return result;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& extraEnv) {
  return ChildProcess(program, args, {cwd, extraEnv}).Wait();
}

RunResult RunKelvor(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& extraEnv) {
  return RunProgram(KELVOR_BINARY, args, cwd, extraEnv);
}

RunResult RunKelvor(const std::vector<std::string>& args, const ChildSetup& setup) {
  return ChildProcess(KELVOR_BINARY, args, setup).Wait();
}
