/*
 * Tests of the fatal-error report, the checked file operations and the small string, number and
 * timing helpers. Most checks pass a failing call to FatalReportOf and compare its text whole, so
 * the message, the quoted path and the closing location line must all match exactly. PieceRecorder
 * takes over std::cerr's buffer for its lifetime, which lets one test see how the report is split
 * into separate insertions. File tests work inside a TempDir. PrintTimeTest depends on being the
 * process's only PrintTime caller.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

#include "Etc.h"
#include "TestUtil.h"

namespace {

// Records what reaches std::cerr, one entry for each flush; std::cerr is unit-buffered, so
// every insertion is one entry.
class PieceRecorder : public std::streambuf {
 public:
  // Installs itself as std::cerr's buffer and puts the saved one back on destruction. Any later
  // redirection of std::cerr must therefore be undone before this object dies.
  PieceRecorder() : saved(std::cerr.rdbuf(this)) {}
  ~PieceRecorder() override { std::cerr.rdbuf(saved); }
  std::vector<std::string> pieces;

 protected:
  // Single characters are appended to the open piece. Returning not_eof tells the stream the write
  // succeeded.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) current += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  // Bulk insertions are appended whole and reported as fully written, so the stream does not fall
  // back to overflow for them.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    current.append(s, static_cast<size_t>(n));
    return n;
  }
  // Called at each flush. An empty piece is dropped, so a flush with nothing pending adds no
  // entry.
  int sync() override {
    if (!current.empty()) pieces.push_back(current);
    current.clear();
    return 0;
  }

 private:
  std::streambuf* saved;
  std::string current;
};

const std::string missingName = "no such file";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fatal-error report

TEST(FatalErrorTest, WritesEachPieceThenItsOwnLineFeedThenTheLocationLine) {
  TempDir dir;
  const std::string path = dir / "short";
  WriteFileBytes(path, "ab");
  const FileHandle file = FileOpen(path, "rb", 0, srcVeskaImg, 80);
  char buffer[4];
  // Created after the open succeeds, so only the failing read's report is recorded.
  PieceRecorder recorder;
  // "ab" holds 2 bytes, so a 4-byte read fails and the report ends in an exception.
  EXPECT_THROW(FileRead(buffer, 4, file, srcVeskaImg, 86), std::exception);
  // Each argument arrives as its own insertion: the message, a space, "File ", a space and the
  // quoted path. Then come the line feed and the location pieces, which give the quoted source
  // name and the caller's line, 86.
  const std::vector<std::string> expected = {"Cannot read from",
                                             " ",
                                             "File ",
                                             " ",
                                             Quote(path),
                                             "\n",
                                             "Error detected at source file ",
                                             "\"..\\src\\VeskaImg\"",
                                             ", line ",
                                             "86",
                                             ".\n"};
  EXPECT_EQ(recorder.pieces, expected);
  // A failed read leaves the handle open, so it still has to be closed.
  FileClose(file, srcVeskaImg, 90);
}

TEST(FatalErrorTest, ReportsAsWholeText) {
  EXPECT_EQ(FatalReportOf([] { FatalError(srcKelvor, 167, "Internal error."); }),
            "Internal error.\nError detected at source file \"..\\src\\Kelvor\", line 167.\n");
  // A message that ends in its own line feed is followed by an empty line.
  EXPECT_EQ(FatalReportOf([] {
              FatalError(srcKelvor, 128, "No enhancement will be done with n and j option\n");
            }),
            "No enhancement will be done with n and j option\n\n"
            "Error detected at source file \"..\\src\\Kelvor\", line 128.\n");
  // Arguments of any streamable type are joined with no separator, so -12 and 7 print as numbers.
  EXPECT_EQ(FatalReportOf([] { FatalError(srcMatrix, 297, "count ", -12, " of ", 7); }),
            "count -12 of 7\nError detected at source file \"..\\src\\Matrix\", line 297.\n");
}

TEST(FatalErrorTest, ThrowsAPlainExceptionAfterFlushingOpenStreams) {
  TempDir dir;
  const std::string path = dir / "pending";
  // The file is still empty after the write (checked below), so the 13 bytes wait in the stream
  // until FatalError flushes it.
  const FileHandle file = FileOpen(path, "wb", 131072, srcKelvor, 1);
  FileWrite("pending bytes", 13, file, srcKelvor, 2);
  EXPECT_EQ(ReadFileBytes(path), "");
  // The report is captured and dropped; only the exception type and the flush matter here.
  testing::internal::CaptureStderr();
  try {
    FatalError(srcEtc, 1, "x");
    ADD_FAILURE() << "FatalError returned";
  } catch (const std::exception& e) {
    // typeid of a reference gives the dynamic type, so an exception of a derived class would fail
    // this check.
    EXPECT_TRUE(typeid(e) == typeid(std::exception));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFileBytes(path), "pending bytes");
  FileClose(file, srcKelvor, 3);
}

// After InstallFatalExit, a report raised on worker thread 1 ends the whole process with status 3
// instead of throwing. EXPECT_EXIT runs the lambda in a child process, so the test binary keeps
// running.
TEST(FatalErrorTest, AReportOnAWorkerThreadEndsTheProcessWithStatus3) {
  const auto reportOnAWorker = [] {
    InstallFatalExit();
#pragma omp parallel num_threads(2)
    {
      if (omp_get_thread_num() == 1) FatalError(srcMatrix, 490, "Allocation error.");
    }
  };
  // The pattern is anchored at both ends of stderr, and its dots and backslashes are escaped so
  // the quoted source name matches literally.
  EXPECT_EXIT(reportOnAWorker(), testing::ExitedWithCode(3),
              "^Allocation error.\nError detected at source file \"\\.\\.\\\\src\\\\Matrix\", "
              "line 490\\.\n$");
}

// Embedded quotes and backslashes are kept as they are, so the empty string gives just two quote
// marks.
TEST(QuoteTest, AddsOneQuoteAtEachEndAndEscapesNothing) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\"b\\c\"");
  EXPECT_EQ(Quote("..\\src\\Etc"), "\"..\\src\\Etc\"");
}

// ---------------------------------------------------------------------------------------------
// File handle and checked file operations

TEST(FileOperationsTest, FailuresNameTheFileAndTheCallersLocation) {
  TempDir dir;
  const std::string path = dir / "data";
  WriteFileBytes(path, "0123456789");
  const std::string located = "\nError detected at source file \"..\\src\\VeskaImg\", line 42.\n";
  char buffer[16];

  // "Cannot open" and "File " are joined by a space, and another space comes before the quoted
  // path, so two spaces appear in a row.
  EXPECT_EQ(FatalReportOf([&] { FileOpen(dir / missingName, "rb", 0, srcVeskaImg, 42); }),
            "Cannot open File  " + Quote(dir / missingName) + located);

  const FileHandle file = FileOpen(path, "rb", 131072, srcVeskaImg, 1);
  // A read of 11 bytes from a 10-byte file counts as a failure.
  EXPECT_EQ(FatalReportOf([&] { FileRead(buffer, 11, file, srcVeskaImg, 42); }),
            "Cannot read from File  " + Quote(path) + located);
  // Rewinds after the failed read, so the checks that follow start at position 0.
  FileSeek(file, 0, SEEK_SET, srcVeskaImg, 1);
  // A count of 0 is reported as a failure too.
  EXPECT_EQ(FatalReportOf([&] { FileRead(buffer, 0, file, srcVeskaImg, 42); }),
            "Cannot read from File  " + Quote(path) + located);
  // The file was opened with "rb", so writing to it fails.
  EXPECT_EQ(FatalReportOf([&] { FileWrite(buffer, 1, file, srcVeskaImg, 42); }),
            "Cannot write to File  " + Quote(path) + located);
  // A negative absolute offset makes the seek fail.
  EXPECT_EQ(FatalReportOf([&] { FileSeek(file, -1, SEEK_SET, srcVeskaImg, 42); }),
            "Cannot seek  File  " + Quote(path) + located);
  FileClose(file, srcVeskaImg, 1);

  // A stream whose descriptor is already gone cannot be closed.
  const FileHandle gone = FileOpen(path, "rb", 0, srcVeskaImg, 1);
  // Closing the descriptor underneath the stream makes the later FileClose fail, and that failure
  // is what gets reported.
  EXPECT_EQ(FatalReportOf([&] {
              close(fileno(gone.stream));
              FileClose(gone, srcVeskaImg, 42);
            }),
            "Cannot close File  " + Quote(path) + located);
}

TEST(FileOperationsTest, CopiesShareTheStreamAndItsPosition) {
  TempDir dir;
  const std::string path = dir / "data";
  WriteFileBytes(path, "abcdef");
  const FileHandle file = FileOpen(path, "rb", 0, srcKelvor, 1);
  // The copy refers to the same stream as the original, so its read continues after the 2 bytes
  // the original consumed and yields "cd".
  const FileHandle copy = file;
  char buffer[3] = {};
  FileRead(buffer, 2, file, srcKelvor, 1);
  FileRead(buffer, 2, copy, srcKelvor, 1);
  EXPECT_EQ(std::string(buffer, 2), "cd");
  // A seek beyond the end succeeds; only the read after it fails.
  FileSeek(copy, 100, SEEK_SET, srcKelvor, 1);
  // This read goes through the original and fails after the seek made through the copy, which
  // shows the position is shared.
  EXPECT_NE(FatalReportOf([&] { FileRead(buffer, 1, file, srcKelvor, 1); }), "");
  FileClose(file, srcKelvor, 1);
}

TEST(FileOperationsTest, WritesAndReadsBytesUnchanged) {
  TempDir dir;
  const std::string path = dir / "bytes";
  // CR LF, a zero byte, 0xff and 0x1a would each change under text-mode translation or a stop at
  // zero, so an unchanged round trip shows binary handling.
  const std::string bytes("\r\n\0\xff\x1a", 5);
  const FileHandle out = FileOpen(path, "wb", 0, srcKelvor, 1);
  FileWrite(bytes.data(), 5, out, srcKelvor, 1);
  FileClose(out, srcKelvor, 1);
  EXPECT_EQ(ReadFileBytes(path), bytes);
  char buffer[5];
  // The write used 0 as the fourth argument and this read uses 131072, so both values are
  // exercised.
  const FileHandle in = FileOpen(path, "rb", 131072, srcKelvor, 1);
  FileRead(buffer, 5, in, srcKelvor, 1);
  FileClose(in, srcKelvor, 1);
  EXPECT_EQ(std::string(buffer, 5), bytes);
}

// ---------------------------------------------------------------------------------------------
// String, number and timing utilities

TEST(NearestIntTest, RoundsHalvesAwayFromZero) {
  // 0.49999999999999994 is the largest double below 0.5, and std::round would give 0 for it, yet 1
  // is expected. Values beyond the int32 range and NaN all give INT32_MIN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double x;
    int32_t expected;
  } cases[] = {{2.5, 3},
               {-2.5, -3},
               {0.5, 1},
               {-0.5, -1},
               {1.4999, 1},
               {-1.5, -2},
               {-0.0, 0},
               {0.49999999999999994, 1},
               {-0.49999999999999994, -1},
               {2147483647.0, 2147483647},
               {-2147483647.0, -2147483647},
               {3.0e9, INT32_MIN},
               {-3.0e9, INT32_MIN},
               {nan, INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(NearestInt(c.x), c.expected) << c.x;
}

// Bytes 0xe4, 0x80 and 0xff stay as they are; only a to z change.
TEST(StrToUpperTest, ChangesOnlyTheSmallLetters) {
  const struct {
    std::string in, expected;
  } cases[] = {{"yes", "YES"}, {"Ab1_c", "AB1_C"}, {"\xe4z\x80\xff", "\xe4Z\x80\xff"}, {"", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    StrToUpper(s.data());
    EXPECT_EQ(s, c.expected);
  }
}

// Only '/' counts as a separator: a path with a backslash stays whole, and a trailing slash leaves
// an empty name.
TEST(FileNamePartTest, TakesTheTextAfterTheLastSeparator) {
  const struct {
    std::string path, expected;
  } cases[] = {{"a/b/IMG-01-X", "IMG-01-X"},
               {"IMG-01-X", "IMG-01-X"},
               {"a/b/", ""},
               {"/x", "x"},
               {"a\\b", "a\\b"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(FileNamePart(c.path), c.expected) << c.path;
}

TEST(StrNcpyNtTest, CopiesExactlyCountBytesAndAZeroByte) {
  char destination[5];
  std::fill(std::begin(destination), std::end(destination), 'x');
  // Exactly 4 bytes are copied, including the embedded zero, so the result is 'a', 0, 'b', 'c'.
  // The zero byte is then written at index 4.
  StrNcpyNt(destination, "a\0bcdef", 4, 5);
  EXPECT_EQ(std::string(destination, 5), std::string("a\0bc\0", 5));

  // A count of 0 writes only the zero byte at index 0; the bytes from the previous copy remain
  // after it.
  StrNcpyNt(destination, "zzz", 0, 5);
  EXPECT_EQ(destination[0], '\0');
  EXPECT_EQ(destination[2], 'b');  // nothing after the zero byte is touched
}

TEST(StrNcpyNtTest, RefusesACountThatLeavesNoRoomForTheZeroByte) {
  char destination[5] = "abc";
  // A count of 5 in a 5-byte buffer leaves no room for the zero byte. The call is refused before
  // anything is written, as the check below shows.
  EXPECT_EQ(FatalReportOf([&] { StrNcpyNt(destination, "123456", 5, 5); }),
            "Too long src for StrNcpyNt()\n"
            "Error detected at source file \"..\\src\\Etc\", line 305.\n");
  EXPECT_STREQ(destination, "abc");
}

// Only the first width characters are read. Leading blanks are skipped and conversion stops at the
// first non-digit, so "0012ab" gives 12 and "12345678" with width 6 gives 123456. Blanks alone, or
// width 0, give 0.
TEST(FixedWidthAtoiTest, ConvertsOnlyItsWidth) {
  const struct {
    const char* field;
    int32_t width;
    int32_t expected;
  } cases[] = {{"  1234", 6, 1234}, {"0012ab", 6, 12},       {"      ", 6, 0},
               {"-00042", 6, -42},  {"12345678", 6, 123456}, {"99", 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(FixedWidthAtoi(c.field, c.width), c.expected) << c.field;

  const std::string wide(300, '1');
  // Width 256 produces the StrNcpyNt report from Etc, which shows the field is copied through
  // StrNcpyNt into a bounded buffer before conversion.
  EXPECT_EQ(FatalReportOf([&] { FixedWidthAtoi(wide.c_str(), 256); }),
            "Too long src for StrNcpyNt()\n"
            "Error detected at source file \"..\\src\\Etc\", line 305.\n");
  EXPECT_EQ(FixedWidthAtoi(wide.c_str(), 9), 111111111);
}

namespace {

// True when line is the label, " :", a number printed with "%10.3f" and a line feed.
bool IsTimeLine(const std::string& line, const std::string& label) {
  // The line must be the prefix, then 10 characters of number, then a line feed. The number is
  // parsed and printed again with "%10.3f", and only an exact match passes, which checks the
  // width, the padding and the three decimals.
  const std::string prefix = label + " :";
  if (line.size() != prefix.size() + 11 || line.compare(0, prefix.size(), prefix) != 0 ||
      line.back() != '\n') {
    return false;
  }
  const std::string number = line.substr(prefix.size(), 10);
  double seconds = 0.0;
  if (std::sscanf(number.c_str(), "%lf", &seconds) != 1) return false;
  char printed[32];
  std::snprintf(printed, sizeof printed, "%10.3f", seconds);
  return number == printed;
}

}  // namespace

// The only test that calls PrintTime: its first call must be the process's first.
TEST(PrintTimeTest, FirstCallRecordsLaterCallsPrintTheSecondsSince) {
  // The first call only records the starting point and prints nothing.
  testing::internal::CaptureStdout();
  PrintTime("start");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // With no label, the line uses "time".
  PrintTime();
  const std::string first = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsTimeLine(first, "time")) << first;
  testing::internal::CaptureStdout();
  PrintTime("lap");
  const std::string second = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsTimeLine(second, "lap")) << second;
}
