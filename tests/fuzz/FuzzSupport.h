// Support shared by the fuzz targets.
#pragma once

#include <functional>
#include <string>

// A directory made on first use, once per process, and removed at exit.
const std::string& ScratchDir();

// Silences the reports of the code under test: std::cerr in a failed state and standard output to
// /dev/null, so that only the fuzzer's and the sanitizers' output shows.
void SilenceReports();

void WriteInputFile(const std::string& path, const std::string& bytes);

// Runs the code under test. A fatal report (a plain std::exception) is the expected end for bad
// input: returns false then, true when f returned. Any other exception escapes and crashes.
bool RunToFatalReport(const std::function<void()>& f);

// Ends the process with a report when a guarantee of the code under test is broken.
void Require(bool condition, const char* guarantee);
