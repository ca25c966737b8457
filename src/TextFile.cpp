#include "TextFile.h"

TextField textFields[maxTextFields];
FileHandle textFile;
int32_t textLineNumber = 0;
char textLine[textLineSize] = "";

// Placeholders until the reader is built.
void OpenTextFile(const std::string&, const char*, int32_t) {}
int32_t ReadTextRecord() {
  return -1;
}
void CheckIdentification(const std::string&, const char*, int32_t) {}
void CheckRecordFormat(const std::string&, const char*, int32_t) {}
void ReportRecordError(const std::string&, const char* srcFile, int32_t srcLine) {
  FatalError(srcFile, srcLine, "placeholder");
}
