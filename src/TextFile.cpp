#include "TextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

TextField textFields[maxTextFields];
FileHandle textFile;
int32_t textLineNumber = 0;
char textLine[textLineSize] = "";

namespace {

// "%d" reading of a field, leaving value as it is on failure; a number outside the 32-bit range
// counts as not converted.
bool ReadInt(const std::string& text, int32_t& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// "%lf" reading of a field, leaving value as it is on failure.
bool ReadReal(const std::string& text, double& value) {
  return std::sscanf(text.c_str(), "%lf", &value) == 1;
}

// Reads "YES"/"NO" into logical, else the letters X, Y, Z into the axis flags.
void ReadLogicalAndAxes(TextField& field) {
  std::string upper = field.text;
  StrToUpper(upper.data());
  field.logicalOk = upper == "YES" || upper == "NO";
  field.logical = upper == "YES";
  field.xyzOk = true;
  if (field.logicalOk) {
    field.hasX = field.hasY = field.hasZ = field.logical;
    return;
  }
  for (const char c : upper) {
    if (c == 'X') {
      field.hasX = true;
    } else if (c == 'Y') {
      field.hasY = true;
    } else if (c == 'Z') {
      field.hasZ = true;
    } else {
      field.xyzOk = false;
      field.hasX = field.hasY = field.hasZ = false;
      return;
    }
  }
}

// The parsed form of a present field; an absent one is a TextField of defaults (empty, false, 0).
TextField ParseField(const std::string& text) {
  TextField field;
  field.present = true;
  field.text = text;
  field.intOk = ReadInt(text, field.intValue);
  field.realOk = ReadReal(text, field.realValue);
  ReadLogicalAndAxes(field);
  return field;
}

// Splits textLine at white space into at most maxTextFields fields, up to a comment.
std::vector<std::string> SplitTextLine() {
  std::istringstream line(textLine);
  std::vector<std::string> fields;
  std::string field;
  while (static_cast<int32_t>(fields.size()) < maxTextFields && line >> field) {
    if (field[0] == '#') break;
    fields.push_back(field);
  }
  return fields;
}

void FillTextFields(const std::vector<std::string>& fields) {
  for (int32_t i = 0; i < maxTextFields; ++i) {
    const bool absent = i >= static_cast<int32_t>(fields.size()) || fields[i] == "-";
    textFields[i] = absent ? TextField() : ParseField(fields[i]);
    TextField& f = textFields[i];
    f.axis[0] = f.hasX;
    f.axis[1] = f.hasY;
    f.axis[2] = f.hasZ;
    f.hasXYZ = f.hasX && f.hasY && f.hasZ;
  }
}

bool FieldPasses(char letter, const TextField& f) {
  switch (letter) {
    case 'A':
      return f.present;
    case 'I':
      return f.intOk;
    case 'F':
      return f.realOk;
    case 'L':
      return f.logicalOk;
    case 'X':
      return f.xyzOk;
    case 'a':
      return true;
    case 'i':
      return f.intOk || !f.present;
    case 'f':
      return f.realOk || !f.present;
    case 'l':
      return f.logicalOk || !f.present;
    default:
      return false;
  }
}

}  // namespace

void OpenTextFile(const std::string& path, const char* srcFile, int32_t srcLine) {
  CloseTextFile();
  textFile = FileOpen(path, "r", 0, srcFile, srcLine);
  textLineNumber = 0;
  // No line of the new file has been read: nothing of the previous file's last record remains.
  textLine[0] = '\0';
  FillTextFields({});
}

void CloseTextFile() {
  if (textFile.stream == nullptr) return;
  // The stream is gone after fclose, even a failed one: drop it before closing.
  const FileHandle previous = textFile;
  textFile = FileHandle();
  FileClose(previous, srcTextFile, 116);
}

int32_t ReadTextRecord() {
  for (;;) {
    ++textLineNumber;
    if (std::fgets(textLine, textLineSize, textFile.stream) == nullptr) {
      if (std::feof(textFile.stream)) return -1;
      FileError("Cannot read from", textFile.name, srcTextFile, 33);
    }
    const std::vector<std::string> fields = SplitTextLine();
    FillTextFields(fields);
    if (!fields.empty()) return static_cast<int32_t>(fields.size());
  }
}

void CheckIdentification(const std::string& expected, const char* srcFile, int32_t srcLine) {
  if (textFields[0].text == expected) return;
  std::cout << "Identification record of file " << Quote(textFile.name) << " is invarid, "
            << "where " << Quote(expected) << " is expected.\n";
  ReportRecordError(textLine, srcFile, srcLine);
}

void CheckRecordFormat(const std::string& format, const char* srcFile, int32_t srcLine) {
  // Letters beyond the table check an absent field.
  const TextField absent;
  for (size_t i = 0; i < format.size(); ++i) {
    const TextField& f = i < static_cast<size_t>(maxTextFields) ? textFields[i] : absent;
    if (FieldPasses(format[i], f)) continue;
    FatalError(srcFile, srcLine, "Record format of file ", Quote(textFile.name), ", line ",
               textLineNumber, ", field ", static_cast<int32_t>(i + 1), " is invarid\n", textLine);
  }
}

void ReportRecordError(const std::string& message, const char* srcFile, int32_t srcLine) {
  FatalError(srcFile, srcLine, message, "\n in file ", Quote(textFile.name), ", line ",
             textLineNumber, "\n", textLine);
}
