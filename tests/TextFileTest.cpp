/*
 * Exercises a line-oriented record reader through shared global state: OpenTextFile binds a file,
 * and each ReadTextRecord call fills textLine, textLineNumber and the textFields array. The format
 * check, identification check and error report then read that state to judge or describe the
 * record read last. The fixture writes each text into a temporary file, so every test calls Open
 * before reading. Fatal reports are captured as strings with FatalReportOf and compared in full,
 * including the source name and line that the caller passes in.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "TextFile.h"

namespace {

// Writes the text into a file of a fresh directory and opens it as the text file.
class TextFileTest : public testing::Test {
 protected:
  // Each call rewrites the same path, so a test can reopen with new contents; opening also closes
  // the file opened before, as the close-failure test relies on.
  void Open(const std::string& text) {
    WriteFileBytes(path, text);
    OpenTextFile(path, srcKelvor, 132);
  }
  // The record of the text's first line holding one.
  const TextField& FirstRecordField(const std::string& text, int i) {
    Open(text);
    // The returned reference points into the global textFields, so it holds only until the next
    // read; the check guards that a record was found at all.
    EXPECT_GT(ReadTextRecord(), 0);
    return textFields[i];
  }

  TempDir dir;
  const std::string path = dir / "records.txt";
};

// Collects every slot, absent ones included, so it compares against TextsOf, which pads to the
// same length.
std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (const TextField& f : textFields) texts.push_back(f.text);
  return texts;
}

// Pads the present texts with empty strings up to maxTextFields, e.g. {"NK", "15"} becomes two
// texts followed by empty ones.
std::vector<std::string> TextsOf(std::vector<std::string> present) {
  present.resize(maxTextFields);
  return present;
}

// The closing part of every fatal report, naming the caller's source and line.
std::string Location(int line) {
  return "\nError detected at source file \"..\\src\\Kelvor\", line " + std::to_string(line) +
         ".\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text-record reader

TEST_F(TextFileTest, SkipsCommentsAndEmptyLinesButCountsThem) {
  Open("# comment\n\n \t \nNK 15 # note 7\nDMAX\t4#x\r\n");
  EXPECT_EQ(ReadTextRecord(), 2);
  EXPECT_EQ(textLineNumber, 4);
  // textLine keeps the raw line, comment and line feed included.
  EXPECT_EQ(std::string(textLine), "NK 15 # note 7\n");
  EXPECT_EQ(Texts(), TextsOf({"NK", "15"}));
  // A whole number reads as both integer and real.
  EXPECT_TRUE(textFields[1].intOk);
  EXPECT_EQ(textFields[1].intValue, 15);
  EXPECT_TRUE(textFields[1].realOk);
  EXPECT_EQ(textFields[1].realValue, 15.0);

  // A "#" inside a field is an ordinary character.
  EXPECT_EQ(ReadTextRecord(), 2);
  EXPECT_EQ(textLineNumber, 5);
  EXPECT_EQ(textFields[1].text, "4#x");
  // The number readings take the leading digits of "4#x".
  EXPECT_EQ(textFields[1].intValue, 4);
  EXPECT_EQ(textFields[1].realValue, 4.0);

  // At the end of the file each call returns -1 and still advances the line number, 6 then 7.
  EXPECT_EQ(ReadTextRecord(), -1);
  EXPECT_EQ(textLineNumber, 6);
  EXPECT_EQ(ReadTextRecord(), -1);
  EXPECT_EQ(textLineNumber, 7);
  // The end of the file leaves the last record in place.
  EXPECT_EQ(std::string(textLine), "DMAX\t4#x\r\n");
  EXPECT_EQ(textFields[0].text, "DMAX");
}

TEST_F(TextFileTest, ReadsAtMost32FieldsAndFillsTheRestAsAbsent) {
  std::string line;
  // Builds 33 fields, f0 to f32; only 32 are read and f32 is dropped.
  for (int i = 0; i < 33; ++i) line += "f" + std::to_string(i) + " ";
  Open(line + "\nA - C\n");
  EXPECT_EQ(ReadTextRecord(), 32);
  EXPECT_EQ(textFields[31].text, "f31");

  // A placeholder is absent but keeps the positions of the fields after it.
  EXPECT_EQ(ReadTextRecord(), 3);
  // "-" marks a placeholder: absent, with an empty text, yet "C" stays in slot 2.
  EXPECT_EQ(Texts(), TextsOf({"A", "", "C"}));
  EXPECT_FALSE(textFields[1].present);
  EXPECT_TRUE(textFields[2].present);
  EXPECT_FALSE(textFields[3].present);
  EXPECT_FALSE(textFields[31].present);
}

TEST_F(TextFileTest, ReadsALongLineInPiecesOf257Characters) {
  // 255 letters plus " b" fill exactly 257 characters, so the first piece ends after "b"; the 43
  // left over make up 300.
  const std::string longLine = std::string(255, 'a') + " b" + std::string(41, 'c') + " d";
  ASSERT_EQ(longLine.size(), 300u);
  Open(longLine + "\nlast");
  EXPECT_EQ(ReadTextRecord(), 2);
  // The first piece carries no line feed, only the 257 characters.
  EXPECT_EQ(std::string(textLine), longLine.substr(0, 257));
  EXPECT_EQ(textFields[1].text, "b");
  EXPECT_EQ(ReadTextRecord(), 2);
  EXPECT_EQ(textLineNumber, 2);
  EXPECT_EQ(std::string(textLine), longLine.substr(257) + "\n");
  EXPECT_EQ(Texts(), TextsOf({std::string(41, 'c'), "d"}));
  // A last line without a line feed is read normally.
  EXPECT_EQ(ReadTextRecord(), 1);
  EXPECT_EQ(textFields[0].text, "last");
  EXPECT_EQ(ReadTextRecord(), -1);
}

TEST_F(TextFileTest, AnEmptyFileEndsAtOnceWithTheFieldsInTheirInitialState) {
  // A record is read first so the checks below show that the empty file resets the state instead
  // of keeping it.
  Open("x y\n");
  ReadTextRecord();
  Open("");
  EXPECT_EQ(ReadTextRecord(), -1);
  EXPECT_EQ(textLineNumber, 1);
  EXPECT_EQ(std::string(textLine), "");
  EXPECT_EQ(Texts(), TextsOf({}));
}

// The integer reading takes a leading integer ("1.5" gives 1, "+3e2" gives 3) and fails without a
// leading digit, as for ".5"; the real reading takes the whole number.
TEST_F(TextFileTest, ReadsNumbers) {
  const struct {
    std::string field;
    bool intOk;
    int32_t intValue;
    bool realOk;
    double realValue;
  } cases[] = {{"1.5", true, 1, true, 1.5},
               {"-7", true, -7, true, -7.0},
               {"+3e2", true, 3, true, 300.0},
               {"abc", false, 0, false, 0.0},
               {".5", false, 0, true, 0.5},
               {"2147483647", true, 2147483647, true, 2147483647.0},
               {"-2147483648", true, INT32_MIN, true, -2147483648.0},
               // Outside the 32-bit range the integer reading fails instead of wrapping.
               {"4294967311", false, 0, true, 4294967311.0},
               {"-99999999999999999999", false, 0, true, -1e20}};
  for (const auto& c : cases) {
    const TextField& f = FirstRecordField("key " + c.field + "\n", 1);
    EXPECT_EQ(f.intOk, c.intOk) << c.field;
    EXPECT_EQ(f.intValue, c.intValue) << c.field;
    EXPECT_EQ(f.realOk, c.realOk) << c.field;
    EXPECT_EQ(f.realValue, c.realValue) << c.field;
  }
}

// The logical reading takes yes or no in any case; the axis reading takes any mix of x, y and z,
// and "yes" sets all three axes while "no" sets none.
TEST_F(TextFileTest, ReadsYesNoAndAxisLetters) {
  const struct {
    std::string field;
    bool logicalOk, logical, xyzOk, hasX, hasY, hasZ;
  } cases[] = {{"yEs", true, true, true, true, true, true},
               {"No", true, false, true, false, false, false},
               {"xz", false, false, true, true, false, true},
               {"ZyX", false, false, true, true, true, true},
               {"XA", false, false, false, false, false, false},
               {"yesx", false, false, false, false, false, false}};
  for (const auto& c : cases) {
    const TextField& f = FirstRecordField("key " + c.field + "\n", 1);
    SCOPED_TRACE(c.field);
    EXPECT_EQ(f.logicalOk, c.logicalOk);
    EXPECT_EQ(f.logical, c.logical);
    EXPECT_EQ(f.xyzOk, c.xyzOk);
    EXPECT_EQ(f.hasX, c.hasX);
    EXPECT_EQ(f.hasY, c.hasY);
    EXPECT_EQ(f.hasZ, c.hasZ);
    EXPECT_EQ(f.axis[0], c.hasX);
    EXPECT_EQ(f.axis[1], c.hasY);
    EXPECT_EQ(f.axis[2], c.hasZ);
    EXPECT_EQ(f.hasXYZ, c.hasX && c.hasY && c.hasZ);
  }
}

TEST_F(TextFileTest, AnAbsentFieldClearsEveryReading) {
  // The first record sets every reading of slot 1, so the second record's "-" must clear them.
  Open("key YES\nkey -\n");
  ReadTextRecord();
  ReadTextRecord();
  const TextField& f = textFields[1];
  EXPECT_FALSE(f.present || f.intOk || f.realOk || f.logicalOk || f.logical || f.xyzOk || f.hasX ||
               f.hasY || f.hasZ || f.hasXYZ || f.axis[0] || f.axis[1] || f.axis[2]);
}

TEST_F(TextFileTest, ReportsAFileThatCannotBeOpenedReadOrClosed) {
  EXPECT_EQ(FatalReportOf([&] { OpenTextFile(dir / "missing.txt", srcKelvor, 132); }),
            "Cannot open File  " + Quote(dir / "missing.txt") + Location(132));
  // A directory opens as a stream, but reading from it fails.
  OpenTextFile(dir.Path(), srcKelvor, 132);
  EXPECT_EQ(FatalReportOf([] { ReadTextRecord(); }),
            "Cannot read from File  " + Quote(dir.Path()) +
                "\nError detected at source file \"..\\src\\TextFile\", line 33.\n");
  // Opening the next file closes the previous one.
  Open("x\n");
  EXPECT_EQ(FatalReportOf([&] {
              // Closing the descriptor under the stream makes the stream's close fail when the
              // next open closes it.
              close(fileno(textFile.stream));
              OpenTextFile(dir / "other.txt", srcKelvor, 132);
            }),
            "Cannot close File  " + Quote(path) +
                "\nError detected at source file \"..\\src\\TextFile\", line 116.\n");
  // The stream is cleared even though its close failed.
  EXPECT_EQ(textFile.stream, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Text-record checks and reports

TEST_F(TextFileTest, FormatLettersPassOrFail) {
  const struct {
    std::string record, format;
    // A 1-based field number; letters past the record check absent fields.
    int failingField;  // 0: passes
  } cases[] = {{"NK 15", "AI", 0}, {"NK 1.5", "AI", 0}, {"NK abc", "AI", 2},  {"NK", "AI", 2},
               {"NK", "Ai", 0},    {"NK abc", "Ai", 2}, {"WX 0.5", "AF", 0},  {"WX x", "Af", 2},
               {"WX -", "Af", 0},  {"k no", "AL", 0},   {"k maybe", "Al", 2}, {"k -", "Al", 0},
               {"k xy", "AX", 0},  {"k xw", "AX", 2},   {"k", "AX", 2},       {"- 1", "a", 0},
               {"- 1", "AI", 1},   {"k 1 2", "", 0},    {"k 1", "AIa", 0},    {"k 1 2", "AIA?", 4},
               {"k 1", "AQ", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " / " + c.format);
    Open("\n" + c.record + "\n");
    ReadTextRecord();
    // Upper-case letters require the field, lower-case ones let it be absent; I, F, L and X check
    // the readings, A accepts any present field, and letters such as Q or ? fail.
    if (c.failingField == 0) {
      CheckRecordFormat(c.format, srcKelvor, 135);
      continue;
    }
    EXPECT_EQ(FatalReportOf([&] { CheckRecordFormat(c.format, srcKelvor, 135); }),
              "Record format of file " + Quote(path) + ", line 2, field " +
                  std::to_string(c.failingField) + " is invarid\n" + c.record + "\n" +
                  Location(135));
  }
}

TEST_F(TextFileTest, FormatLettersBeyondTheTableCheckAnAbsentField) {
  Open("k 1\n");
  ReadTextRecord();
  // Lower-case letters past the 32 fields pass, since those fields are absent.
  const std::string lowerTail = "AI" + std::string(40, 'a') + "ifl";
  CheckRecordFormat(lowerTail, srcKelvor, 135);
  const std::string upperTail = "AI" + std::string(31, 'a') + "I";
  EXPECT_EQ(FatalReportOf([&] { CheckRecordFormat(upperTail, srcKelvor, 135); }),
            "Record format of file " + Quote(path) + ", line 1, field 34 is invarid\nk 1\n" +
                Location(135));
}

TEST_F(TextFileTest, ReportRecordErrorNamesFileLineAndLine) {
  Open("\n# c\nNK 5 # why\n");
  ReadTextRecord();
  EXPECT_EQ(FatalReportOf([] { ReportRecordError("NK is invarid.", srcKelvor, 136); }),
            "NK is invarid.\n in file " + Quote(path) + ", line 3\nNK 5 # why\n" + Location(136));
  // A last line without a line feed is followed directly by the report's own line feed.
  Open("NK 5");
  ReadTextRecord();
  EXPECT_EQ(FatalReportOf([] { ReportRecordError("Unknown record.", srcKelvor, 143); }),
            "Unknown record.\n in file " + Quote(path) + ", line 1\nNK 5" + Location(143));
}

TEST_F(TextFileTest, CheckIdentificationComparesTheKeyExactly) {
  Open("Kelvor_Parameter_File extra fields\n");
  ReadTextRecord();
  // Only the first field is compared, so the extra fields pass.
  CheckIdentification("Kelvor_Parameter_File", srcKelvor, 133);

  Open("\nKelvor_parameter_File\n");
  ReadTextRecord();
  // A failed identification prints a notice to stdout, then reports the raw line as the message,
  // so that line appears twice.
  testing::internal::CaptureStdout();
  const std::string err =
      FatalReportOf([] { CheckIdentification("Kelvor_Parameter_File", srcKelvor, 133); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Identification record of file " + Quote(path) +
                " is invarid, where \"Kelvor_Parameter_File\" is expected.\n");
  EXPECT_EQ(err, "Kelvor_parameter_File\n\n in file " + Quote(path) +
                     ", line 2\nKelvor_parameter_File\n" + Location(133));
}

TEST_F(TextFileTest, CheckIdentificationOfAnEmptyFileReportsAnEmptyLine) {
  Open("\n \n");
  // Both lines are blank, so no record is found.
  EXPECT_EQ(ReadTextRecord(), -1);
  testing::internal::CaptureStdout();
  const std::string err =
      FatalReportOf([] { CheckIdentification("Kelvor_Parameter_File", srcKelvor, 133); });
  // Captured only to keep the notice out of the test output; its text is checked in the test
  // above.
  testing::internal::GetCapturedStdout();
  // The line read last holds the blank of line 2; the end of the file was met at line 3.
  EXPECT_EQ(err, " \n\n in file " + Quote(path) + ", line 3\n \n" + Location(133));
}
