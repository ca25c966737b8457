// Reader of whitespace-separated text records, with its record checks and reports.
#pragma once

#include <cstdint>
#include <string>

#include "Etc.h"

inline constexpr int32_t maxTextFields = 32;
inline constexpr int32_t textLineSize = 258;

// One field of the record read last, with its readings and their success flags.
struct TextField {
  std::string text;
  int32_t intValue = 0;
  double realValue = 0.0;
  bool logical = false;
  bool hasX = false;
  bool hasY = false;
  bool hasZ = false;
  bool axis[3] = {false, false, false};
  bool hasXYZ = false;
  bool present = false;
  bool intOk = false;
  bool realOk = false;
  bool logicalOk = false;
  bool xyzOk = false;
};

extern TextField textFields[maxTextFields];
extern FileHandle textFile;
extern int32_t textLineNumber;
extern char textLine[textLineSize];

void OpenTextFile(const std::string& path, const char* srcFile, int32_t srcLine);
void CloseTextFile();
int32_t ReadTextRecord();

void CheckIdentification(const std::string& expected, const char* srcFile, int32_t srcLine);
void CheckRecordFormat(const std::string& format, const char* srcFile, int32_t srcLine);
[[noreturn]] void ReportRecordError(const std::string& message, const char* srcFile,
                                    int32_t srcLine);
