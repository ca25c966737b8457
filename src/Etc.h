// Common support: fatal-error report, checked file operations and small utilities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

// Source-file names that fatal reports print as the location of a check.
inline constexpr const char* srcKelvor = "..\\src\\Kelvor";
inline constexpr const char* srcVeskaImg = "..\\src\\VeskaImg";
inline constexpr const char* srcTextFile = "..\\src\\TextFile";
inline constexpr const char* srcMatrix = "..\\src\\Matrix";
inline constexpr const char* srcLinearEq = "..\\src\\LinearEq";
inline constexpr const char* srcEtc = "..\\src\\Etc";

// Separator of directory and file names on this platform.
inline constexpr char pathSeparator = '/';

std::string Quote(const std::string& s);

// Writes the location line, flushes every stream and throws; the tail of every fatal report.
[[noreturn]] void FatalErrorTail(const char* srcFile, int32_t srcLine);

// Fatal-error report: each piece is one insertion into std::cerr, then the location line.
template <class... Pieces>
[[noreturn]] void FatalError(const char* srcFile, int32_t srcLine, const Pieces&... pieces) {
  (void)(std::cerr << ... << pieces);
  FatalErrorTail(srcFile, srcLine);
}

// Makes an uncaught exception (a fatal report) end the process at once with status 3.
void InstallFatalExit();

// An open file as a value; copies share the stream, destruction never closes it.
struct FileHandle {
  FILE* stream = nullptr;
  std::string name;
};

// The report of a failed file operation: the verb text, then the file's quoted name.
[[noreturn]] void FileError(const char* verb, const std::string& name, const char* srcFile,
                            int32_t srcLine);

FileHandle FileOpen(const std::string& name, const char* mode, int32_t bufsize, const char* srcFile,
                    int32_t srcLine);
void FileRead(void* buf, uint32_t size, FileHandle handle, const char* srcFile, int32_t srcLine);
void FileWrite(const void* buf, uint32_t size, FileHandle handle, const char* srcFile,
               int32_t srcLine);
void FileSeek(FileHandle handle, int32_t offset, int32_t origin, const char* srcFile,
              int32_t srcLine);
void FileClose(FileHandle handle, const char* srcFile, int32_t srcLine);

int32_t NearestInt(double x);
void StrToUpper(char* s);
std::string FileNamePart(const std::string& path);
void PrintTime(const char* label = nullptr);
void StrNcpyNt(char* destination, const char* source, uint32_t count, uint32_t destinationSize);
int32_t FixedWidthAtoi(const char* field, int32_t width);
