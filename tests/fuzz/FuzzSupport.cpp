/*
 * Helpers that the fuzz targets share. ScratchDir creates a scratch directory lazily through a
 * function-local static, once per process, and its destructor removes the directory at exit.
 * SilenceReports mutes the output of the code under test. RunToFatalReport separates the expected
 * fatal report from every other exception.
 */
#include "FuzzSupport.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

namespace {

struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvor-fuzz-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place in the string's own buffer, so pattern then
    // holds the name of the directory it created.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static const ScratchDirectory dir;
  return dir.path;
}

void SilenceReports() {
  std::cerr.setstate(std::ios::failbit);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    throw std::runtime_error("cannot send standard output to /dev/null");
  }
}

void WriteInputFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool RunToFatalReport(const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    // Only an exception whose dynamic type is exactly std::exception counts as a fatal report. A
    // derived type such as std::runtime_error is rethrown, so the fuzzer records it as a crash.
    if (typeid(e) != typeid(std::exception)) throw;
    return false;
  }
}

void Require(bool condition, const char* guarantee) {
  if (condition) return;
  std::fprintf(stderr, "broken guarantee: %s\n", guarantee);
  std::abort();
}
