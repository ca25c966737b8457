/*
 * Reports fatal errors as pieces on std::cerr followed by the source location, then throws, and
 * with InstallFatalExit an uncaught throw ends the process with status 3. The file wrappers turn a
 * failed fopen, setvbuf, fread, fwrite, fseek or fclose into such a report naming the file, so
 * their callers check no results. The rest are small helpers for rounding, upper-casing, path
 * names, elapsed time and bounded copies of fixed-width fields.
 */
#include "Etc.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

void FatalErrorTail(const char* srcFile, int32_t srcLine) {
  std::cerr << "\n";
  std::cerr << "Error detected at source file " << Quote(srcFile) << ", line " << srcLine << ".\n";
  // Flushes every output stream here, as std::_Exit in the terminate handler does not.
  std::fflush(nullptr);
  throw std::exception();
}

void InstallFatalExit() {
  std::set_terminate([] { std::_Exit(3); });
}

void FileError(const char* verb, const std::string& name, const char* srcFile, int32_t srcLine) {
  FatalError(srcFile, srcLine, verb, " ", "File ", " ", Quote(name));
}

FileHandle FileOpen(const std::string& name, const char* mode, int32_t bufsize, const char* srcFile,
                    int32_t srcLine) {
  FileHandle handle;
  handle.name = name;
  handle.stream = std::fopen(name.c_str(), mode);
  if (handle.stream == nullptr) FileError("Cannot open", name, srcFile, srcLine);
  // A bufsize of 0 keeps the stream's default buffering.
  if (bufsize != 0 && std::setvbuf(handle.stream, nullptr, _IOFBF, bufsize) != 0) {
    FileError("Cannot set bufsize to", name, srcFile, srcLine);
  }
  return handle;
}

void FileRead(void* buf, uint32_t size, FileHandle handle, const char* srcFile, int32_t srcLine) {
  // Reading one item of size bytes succeeds only when all of them arrive; a short read, end of
  // file or a size of 0 is fatal.
  if (std::fread(buf, size, 1, handle.stream) != 1) {
    FileError("Cannot read from", handle.name, srcFile, srcLine);
  }
}

void FileWrite(const void* buf, uint32_t size, FileHandle handle, const char* srcFile,
               int32_t srcLine) {
  if (std::fwrite(buf, size, 1, handle.stream) != 1) {
    FileError("Cannot write to", handle.name, srcFile, srcLine);
  }
}

void FileSeek(FileHandle handle, int32_t offset, int32_t origin, const char* srcFile,
              int32_t srcLine) {
  if (std::fseek(handle.stream, offset, origin) != 0) {
    FileError("Cannot seek ", handle.name, srcFile, srcLine);
  }
}

void FileClose(FileHandle handle, const char* srcFile, int32_t srcLine) {
  if (std::fclose(handle.stream) != 0) FileError("Cannot close", handle.name, srcFile, srcLine);
}

int32_t NearestInt(double x) {
  constexpr int32_t lowest = INT32_MIN;
  // Rounds halves away from zero by rounding the magnitude: 2.5 gives 3 and -2.5 gives -3.
  // INT32_MIN marks any result out of range and NaN, so -2147483648.5 also yields it.
  if (x < 0) {
    const int32_t n = NearestInt(-x);
    return n == lowest ? lowest : -n;
  }
  const double f = std::floor(x + 0.5);
  if (!(f <= 2147483647.0)) return lowest;  // too large, or NaN
  return static_cast<int32_t>(f);
}

void StrToUpper(char* s) {
  const size_t length = std::strlen(s);
  for (size_t i = 0; i < length; ++i) {
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
}

std::string FileNamePart(const std::string& path) {
  const size_t last = path.rfind(pathSeparator);
  return last == std::string::npos ? path : path.substr(last + 1);
}

void PrintTime(const char* label) {
  // The first call only records the reading; each later call prints the seconds since the previous
  // call.
  static bool timeRecorded = false;
  static int32_t lastReading = 0;
  const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  const int32_t reading = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
  if (label == nullptr) label = "time";
  if (timeRecorded) {
    // Unsigned difference: a wrap of the 32-bit millisecond reading still gives the interval.
    const auto elapsed =
        static_cast<int32_t>(static_cast<uint32_t>(reading) - static_cast<uint32_t>(lastReading));
    std::printf("%s :%10.3f\n", label, elapsed / 1000.0);
  }
  lastReading = reading;
  timeRecorded = true;
}

void StrNcpyNt(char* destination, const char* source, uint32_t count, uint32_t destinationSize) {
  // count must leave room for the terminator; exactly count bytes are copied, and source need not
  // be terminated.
  if (count >= destinationSize) FatalError(srcEtc, 305, "Too long src for StrNcpyNt()");
  std::memcpy(destination, source, count);
  destination[count] = '\0';
}

int32_t FixedWidthAtoi(const char* field, int32_t width) {
  char buffer[256];
  StrNcpyNt(buffer, field, static_cast<uint32_t>(width), sizeof buffer);
  // atoi reads an optional sign and digits after leading blanks, so a field of "  42xy" gives 42.
  return std::atoi(buffer);
}
