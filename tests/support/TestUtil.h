// Helpers shared by the tests: temporary directories, whole-file I/O, fatal reports caught
// in-process, and runs of the Kelvor executable as a child process.
#pragma once

#include <functional>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Runs f, which must end in a fatal report; returns what it wrote to standard error.
std::string FatalReportOf(const std::function<void()>& f);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// How a child process is started: in the working directory cwd, with "NAME=value" entries added
// to (or replacing in) the environment, and optionally a limit on the size of the files it writes
// (exceeding it makes the write fail: SIGXFSZ is ignored).
struct ChildSetup {
  std::string cwd;
  std::vector<std::string> extraEnv;
  long fileSizeLimit = 0;  // bytes; 0 for none
};

// A program running as a child process, its standard output and error captured.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildSetup& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void Kill();
  RunResult Wait();

 private:
  TempDir capture;
  int pid = -1;
};

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& extraEnv = {});

// Runs the built Kelvor executable.
RunResult RunKelvor(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& extraEnv = {});
RunResult RunKelvor(const std::vector<std::string>& args, const ChildSetup& setup);
