/*
 * Tests of the parameter-file loader and of the per-image block-noise fit built on the shared
 * image buffer. ParameterFileTest works in a fresh directory with NK, DMAX and the five weights
 * reset. It writes KelvorParams.txt, calls LoadParameters, and then compares either the resulting
 * globals or the full fatal report. PixelFunctionTest and BlockNoiseTest save and restore the
 * flags, correction tables and image size they change. Both allocate imageBuffer only when it is
 * empty, so whichever runs first fixes the buffer's size for the rest of the binary.
 * BlockNoiseTest's checks rely on tables that the process's first FitWindow call built with NK 15.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "Kelvor.h"
#include "TestUtil.h"

// ---------------------------------------------------------------------------------------------
// Parameter file

namespace {

using Parameters = std::tuple<int32_t, int32_t, float, float, float, float, float>;
// Values the loader must leave in place when a key is absent, in the order NK, DMAX, WX, WY, WI,
// WV, WB.
const Parameters defaultParameters{15, 4, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// Packs the seven globals in tuple order, so a whole parameter set can be checked with one
// EXPECT_EQ.
Parameters CurrentParameters() {
  return {NK, DMAX, WX, WY, WI, WV, WB};
}

// Runs each test in a fresh current directory with the parameters at their defaults, and
// restores both afterwards.
class ParameterFileTest : public testing::Test {
 protected:
  // The directory changes before any load, because the missing-file report shows LoadParameters
  // opening KelvorParams.txt by its bare name.
  ParameterFileTest() : savedDir(std::filesystem::current_path()), saved(CurrentParameters()) {
    std::filesystem::current_path(dir.Path());
    std::tie(NK, DMAX, WX, WY, WI, WV, WB) = defaultParameters;
  }
  // Members are destroyed after this body runs, so the old directory is current again before dir
  // removes the temporary one.
  ~ParameterFileTest() override {
    std::filesystem::current_path(savedDir);
    std::tie(NK, DMAX, WX, WY, WI, WV, WB) = saved;
  }
  // Writes text as the parameter file, loads it and returns the globals. A fatal report raised
  // here would throw out of the test.
  Parameters Load(const std::string& text) {
    WriteFileBytes(dir / "KelvorParams.txt", text);
    LoadParameters();
    return CurrentParameters();
  }
  // Same setup as Load, but returns the captured fatal report instead of the parameters.
  std::string ReportOf(const std::string& text) {
    WriteFileBytes(dir / "KelvorParams.txt", text);
    return FatalReportOf(LoadParameters);
  }

  TempDir dir;
  std::filesystem::path savedDir;
  Parameters saved;
};

const std::string identification = "Kelvor_Parameter_File\n";

// Closing location line for a report raised in Kelvor at source line srcLine.
std::string KelvorLocation(int srcLine) {
  return "\nError detected at source file \"..\\src\\Kelvor\", line " + std::to_string(srcLine) +
         ".\n";
}

// Layout for a record that parses but is rejected: the message, the file name with the 1-based
// line number, the raw line with its own line feed, and then the location.
std::string RecordError(const std::string& message, int lineNumber, const std::string& line,
                        int srcLine) {
  return message + "\n in file \"KelvorParams.txt\", line " + std::to_string(lineNumber) + "\n" +
         line + KelvorLocation(srcLine);
}

// Layout for a value that cannot be read; every case here names field 2, the value after the key.
std::string FormatError(int lineNumber, const std::string& line, int srcLine) {
  return "Record format of file \"KelvorParams.txt\", line " + std::to_string(lineNumber) +
         ", field 2 is invarid\n" + line + KelvorLocation(srcLine);
}

}  // namespace

TEST_F(ParameterFileTest, SetsTheParametersOfItsRecords) {
  // A leading comment and a blank line are skipped before the identification, and text after '#'
  // on a record is ignored.
  EXPECT_EQ(Load("# Kelvor parameters\n\n" + identification + "NK 21\nWB 0.5 # border\n"),
            Parameters(21, 4, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f));
  // Later records override earlier ones, and NK 28.9 ends as 28. WY -1e-50 is accepted and ends as
  // zero, although WX -0.5 is rejected in the next test.
  EXPECT_EQ(
      Load(identification + "WB 0\nWV 0.001\nWI 2.5\nWY -1e-50\nWX 0.0\nDMAX 0\nNK 3\nNK 28.9\n"),
      Parameters(28, 0, 0.0f, 0.0f, 2.5f, 0.001f, 0.0f));
}

TEST_F(ParameterFileTest, KeepsTheDefaultsOfMissingKeys) {
  // Only the first field of the identification record is compared. A file with no other records
  // keeps every default.
  EXPECT_EQ(Load("Kelvor_Parameter_File further fields\n# nothing else\n"), defaultParameters);
}

TEST_F(ParameterFileTest, TheLastOfRepeatedKeysCountsAndThirdFieldsAreIgnored) {
  // The third field is never read, even when it is not a number, and the last record for a key
  // wins: NK 10, DMAX 7, WX 3.
  EXPECT_EQ(Load(identification + "NK 6 28\nNK 10 x\nDMAX 7 -1\nWX 2 -5\nWX 3 abc\n"),
            Parameters(10, 7, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f));
}

TEST_F(ParameterFileTest, ReportsAFaultyRecord) {
  // Each key has its own source line in the report: 135 and 136 for NK, 137 for DMAX, 138 to 142
  // for WX to WB, and 143 for an unknown record. NK 5 is well formed but rejected, and NaN,
  // infinity and 1e39 are rejected as weights. Keys are case-sensitive, a second identification
  // record is unknown, and a last line without a line feed is reported as it stands.
  const struct {
    std::string text, report;
  } cases[] = {
      {identification + "NK 5\n", RecordError("NK is invarid.", 2, "NK 5\n", 136)},
      {identification + "NK x\n", FormatError(2, "NK x\n", 135)},
      {identification + "NK\n", FormatError(2, "NK\n", 135)},
      // A number beyond the 32-bit range is no integer, rather than a wrapped one (15).
      {identification + "NK 4294967311\n", FormatError(2, "NK 4294967311\n", 135)},
      {identification + "# c\n\nDMAX -1\n", RecordError("DMAX is invarid.", 4, "DMAX -1\n", 137)},
      {identification + "DMAX 1.0e3x\nDMAX -\n", FormatError(3, "DMAX -\n", 137)},
      {identification + "WX -0.5\n", RecordError("WX is invarid.", 2, "WX -0.5\n", 138)},
      {identification + "WY abc\n", FormatError(2, "WY abc\n", 139)},
      {identification + "WI nan\n", RecordError("WI is invarid.", 2, "WI nan\n", 140)},
      {identification + "WV inf\n", RecordError("WV is invarid.", 2, "WV inf\n", 141)},
      {identification + "WB 1e39\n", RecordError("WB is invarid.", 2, "WB 1e39\n", 142)},
      {identification + "nk 15\n", RecordError("Unknown record.", 2, "nk 15\n", 143)},
      {identification + "NK 21\n" + identification,
       RecordError("Unknown record.", 3, identification, 143)},
      {identification + "- 15", RecordError("Unknown record.", 2, "- 15", 143)},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportOf(c.text), c.report) << c.text;
}

TEST_F(ParameterFileTest, ReportsAFirstRecordThatIsNoIdentification) {
  const struct {
    std::string text, report;
  } cases[] = {
      {"", RecordError("", 1, "", 133)},
      {"# only a comment\n\n", RecordError("\n", 3, "\n", 133)},
      {"NK 15\n" + identification, RecordError("NK 15\n", 1, "NK 15\n", 133)},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReportOf(c.text), c.report) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Identification record of file \"KelvorParams.txt\" is invarid, where "
              "\"Kelvor_Parameter_File\" is expected.\n");
    EXPECT_EQ(std::get<0>(CurrentParameters()), 15);
  }
}

TEST_F(ParameterFileTest, ReportsAMissingFile) {
  EXPECT_EQ(FatalReportOf(LoadParameters),
            "Cannot open File  \"KelvorParams.txt\"" + KelvorLocation(132));
}

// ---------------------------------------------------------------------------------------------
// Per-image processing

#include <cstring>
#include <utility>

#include "VeskaImg.h"

namespace {

// Sets a pixel and the correction tables' entries for its value, and restores what it changed.
class PixelFunctionTest : public testing::Test {
 protected:
  // Saves both flags and both delta tables before any test changes them. A 200 by 700 buffer
  // covers the 97 rows and 210 columns that BlockNoiseTest asserts.
  PixelFunctionTest()
      : savedRadiometricCorrection(doRadiometricCorrection),
        savedGainOffsetModel(useGainOffsetModel) {
    std::memcpy(savedTables[0], histMatchDelta, sizeof(histMatchDelta));
    std::memcpy(savedTables[1], gainOffsetDelta, sizeof(gainOffsetDelta));
    // imageBuffer gets storage once per process; this size serves every test of this binary.
    if (imageBuffer.IsEmpty()) imageBuffer.Allocate(200, 700);
  }
  ~PixelFunctionTest() override {
    doRadiometricCorrection = savedRadiometricCorrection;
    useGainOffsetModel = savedGainOffsetModel;
    std::memcpy(histMatchDelta, savedTables[0], sizeof(histMatchDelta));
    std::memcpy(gainOffsetDelta, savedTables[1], sizeof(gainOffsetDelta));
  }

  bool savedRadiometricCorrection;
  bool savedGainOffsetModel;
  // Index 0 holds histMatchDelta and index 1 gainOffsetDelta, each with the globals' shape of
  // image, column parity and pixel value.
  double savedTables[2][maxImageFiles][2][256];
};

}  // namespace

TEST_F(PixelFunctionTest, PixelXOfLineYFollowsTheLinePrefixOfRowYPlus1) {
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{5, 2}, std::pair{100, 50}}) {
    // Pixel (x, y) is stored at row y + 1 and column x + 34, so row 0 and columns 0 to 33 lie
    // outside the image area.
    EXPECT_EQ(PixelAddress(x, y), &imageBuffer(y + 1, x + 34)) << x << " " << y;
  }
}

TEST_F(PixelFunctionTest, CorrectedPixelAddsTheSelectedTableOfItsImageParityAndValue) {
  const unsigned char b = 77;
  *PixelAddress(6, 3) = b;  // even position
  *PixelAddress(7, 3) = b;  // odd position
  const int k = 2;
  histMatchDelta[k][0][b] = 1.5;
  histMatchDelta[k][1][b] = -2.25;
  gainOffsetDelta[k][0][b] = 3.0;
  gainOffsetDelta[k][1][b] = 0.125;
  // With radiometric correction alone, the histogram delta is added: 77 + 1.5 = 78.5 at the even
  // column and 77 - 2.25 = 74.75 at the odd one. The gain-offset model adds its own delta instead:
  // 77 + 3 = 80 and 77 + 0.125 = 77.125. With correction off, both flags give the raw 77.
  const struct {
    bool radiometric;
    bool gainOffset;
    float even;
    float odd;
  } cases[] = {
      {true, false, 78.5f, 74.75f},
      {true, true, 80.0f, 77.125f},
      {false, false, 77.0f, 77.0f},
      {false, true, 77.0f, 77.0f},
  };
  for (const auto& c : cases) {
    doRadiometricCorrection = c.radiometric;
    useGainOffsetModel = c.gainOffset;
    EXPECT_EQ(CorrectedPixel(k, 6, 3), c.even) << c.radiometric << c.gainOffset;
    EXPECT_EQ(CorrectedPixel(k, 7, 3), c.odd) << c.radiometric << c.gainOffset;
  }
  // Image 0 reads its own table entry, whatever value the saved state gave it.
  EXPECT_EQ(CorrectedPixel(0, 6, 3), 77.0f + histMatchDelta[0][0][b]);  // another image's table
}

TEST(ClampTest, LimitsToTheRange) {
  // Values below 0 become 0 and values above 255 become 255. EXPECT_EQ treats -0.0 and 0.0 as
  // equal, so that case only checks the value is not moved.
  const std::pair<float, float> cases[] = {
      {-3.7f, 0.0f}, {-0.0f, -0.0f}, {17.9f, 17.9f}, {255.0f, 255.0f}, {260.0f, 255.0f}};
  for (const auto& [in, out] : cases) {
    float v = in;
    Clamp(v, 0.0f, 255.0f);
    EXPECT_EQ(v, out) << in;
  }
}

// ---------------------------------------------------------------------------------------------
// Block basis, window fit and window rendering

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "LinearEq.h"
#include "VeskaImg.h"

namespace {

// imageBuffer may get storage only once per process: every test that needs it shares this size.
constexpr int32_t bufferLines = 96;
constexpr int32_t bufferPixels = 176;

// Allocates one extra row and 34 leading columns to match PixelAddress's offsets. If another
// fixture allocated first, the asserts check that its size still covers this image.
void EnsureImageBuffer() {
  if (imageBuffer.IsEmpty()) imageBuffer.Allocate(bufferLines + 1, 34 + bufferPixels);
  ASSERT_GE(imageBuffer.GetRows(), bufferLines + 1);
  ASSERT_GE(imageBuffer.GetCols(), 34 + bufferPixels);
}

template <class PixelValue>
void FillImage(PixelValue value) {
  for (int y = 0; y < bufferLines; ++y) {
    for (int x = 0; x < bufferPixels; ++x) *PixelAddress(x, y) = value(x, y);
  }
}

// A texture of steps of every size and sign, of which many are larger than DMAX.
unsigned char Textured(int x, int y) {
  // Values stay in 100 to 122, so neighbouring steps reach up to 22, well past DMAX 4.
  return static_cast<unsigned char>(100 + (x * 37 + y * 11 + x * y) % 23);
}

constexpr int terms = 15;  // NK of every fit in this test binary
// 50 blocks per window: 5 block rows of 8 lines, 5 regions of 16 columns, and 2 column parities,
// which gives a 40 by 80 field.
constexpr int coefficientCount = 50 * terms;

// Sets the globals that the block-noise fit reads, and restores them after the test.
class BlockNoiseTest : public testing::Test {
 protected:
  // Runs once before the suite's first test, so the buffer exists before any constructor fills it.
  static void SetUpTestSuite() { EnsureImageBuffer(); }

  // Each test starts from a 176 by 96 textured image with unit weights, DMAX 4, radiometric
  // correction on and all deltas zero.
  BlockNoiseTest()
      : savedPixelsPerLine(pixelsPerLine),
        savedLineCount(lineCount),
        savedParameters{NK, DMAX, WX, WY, WI, WV, WB},
        savedRadiometricCorrection(doRadiometricCorrection),
        savedGainOffsetModel(useGainOffsetModel) {
    std::memcpy(savedHistMatchDelta, histMatchDelta, sizeof(histMatchDelta));
    std::memcpy(savedGainOffsetDelta, gainOffsetDelta, sizeof(gainOffsetDelta));
    pixelsPerLine = bufferPixels;
    lineCount = bufferLines;
    NK = terms;
    DMAX = 4;
    WX = WY = WI = WV = WB = 1.0f;
    doRadiometricCorrection = true;
    useGainOffsetModel = false;
    std::memset(histMatchDelta, 0, sizeof(histMatchDelta));
    std::memset(gainOffsetDelta, 0, sizeof(gainOffsetDelta));
    FillImage(Textured);
    FitWindow<terms>(0, 0, 0);  // the process's first fit call builds the tables
  }

  ~BlockNoiseTest() override {
    pixelsPerLine = savedPixelsPerLine;
    lineCount = savedLineCount;
    std::tie(NK, DMAX, WX, WY, WI, WV, WB) = savedParameters;
    doRadiometricCorrection = savedRadiometricCorrection;
    useGainOffsetModel = savedGainOffsetModel;
    std::memcpy(histMatchDelta, savedHistMatchDelta, sizeof(histMatchDelta));
    std::memcpy(gainOffsetDelta, savedGainOffsetDelta, sizeof(gainOffsetDelta));
  }

  // Runs after the constructor's fit, so tables built with another NK stop each test here instead
  // of causing wrong comparisons.
  void SetUp() override {
    ASSERT_EQ(pixelBasis[0][0].GetDims(), terms) << "the process's first fit used another NK";
  }

  int32_t savedPixelsPerLine;
  int32_t savedLineCount;
  std::tuple<int32_t, int32_t, float, float, float, float, float> savedParameters;
  bool savedRadiometricCorrection;
  bool savedGainOffsetModel;
  double savedHistMatchDelta[maxImageFiles][2][256];
  double savedGainOffsetDelta[maxImageFiles][2][256];
};

// The corrected image plus the rendered field of the window at (x0, y0), at a window position.
float Enhanced(const Matrix<float>& field, int x0, int y0, int line, int column) {
  return CorrectedPixel(0, x0 + column, y0 + line) + field(line, column);
}

}  // namespace

TEST_F(BlockNoiseTest, CosineAndBasisTablesArePinnedToTheirSinglePrecisionValues) {
  // The zero-frequency cosine is 1 for every x. The constant term's 0.12499999 differs from 0.125,
  // which the last check confirms.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(cosTable[x][0], 1.0f) << x;
  EXPECT_EQ(cosTable[7][7], -0.19509155f);  // from the single-precision angle
  // Terms 1 and 2, (u, v) = (1, 0) and (0, 1): one falling ramp, along x and along y.
  EXPECT_EQ(basisTable[1][0][0], 0.17337997f);
  EXPECT_EQ(basisTable[1][7][0], -0.17337999f);
  for (int x = 0; x < 8; ++x) {
    if (x > 0) {
      EXPECT_LT(basisTable[1][x][0], basisTable[1][x - 1][0]);
    }
    for (int y = 0; y < 8; ++y) {
      EXPECT_EQ(basisTable[0][x][y], 0.12499999f);
      EXPECT_EQ(basisTable[1][x][y], basisTable[1][x][0]) << x << " " << y;
      EXPECT_EQ(basisTable[2][x][y], basisTable[1][y][0]) << x << " " << y;
      // Terms from NK up to maxTerms stay zero.
      for (int k = terms; k < maxTerms; ++k) EXPECT_EQ(basisTable[k][x][y], 0.0f);
      ASSERT_EQ(pixelBasis[x][y].GetDims(), terms);
      for (int k = 0; k < terms; ++k) EXPECT_EQ(pixelBasis[x][y][k], basisTable[k][x][y]);
    }
  }
  EXPECT_NE(0.12499999f, 0.125f);
}

TEST_F(BlockNoiseTest, TermsRunDiagonalByDiagonalFromTheHighestHorizontalFrequency) {
  int k = 0;
  // Diagonal d lists u from d down to 0 with v = d - u, so term 1 is (1, 0), term 2 is (0, 1), and
  // the seven diagonals 0 to 6 give 28 terms.
  for (int diagonal = 0; diagonal <= 6; ++diagonal) {
    for (int u = diagonal; u >= 0; --u, ++k) {
      EXPECT_EQ(termU[k], u) << k;
      EXPECT_EQ(termV[k], diagonal - u) << k;
    }
  }
  EXPECT_EQ(k, maxTerms);
  // Term 4 is (1, 1): the product of the two ramps.
  EXPECT_EQ(basisTable[4][0][7],
            static_cast<float>(0.25 * 1.0 * 1.0 * cosTable[0][1] * cosTable[7][1]));
}

TEST_F(BlockNoiseTest, BasisProductsAreOuterProductsAndMirrorEachOther) {
  const int positions[][4] = {{0, 0, 0, 0}, {7, 3, 2, 5}, {1, 6, 1, 6}, {4, 0, 7, 7}};
  // Entry (i, j) is term i at the first position times term j at the second, so swapping the
  // positions gives the transpose.
  for (const auto& q : positions) {
    const Matrix<float>& m = pixelBasisProducts[q[0]][q[1]][q[2]][q[3]];
    const Matrix<float>& mirrored = pixelBasisProducts[q[2]][q[3]][q[0]][q[1]];
    ASSERT_EQ(m.GetRows(), terms);
    ASSERT_EQ(m.GetCols(), terms);
    for (int i = 0; i < terms; ++i) {
      for (int j = 0; j < terms; ++j) {
        EXPECT_EQ(m(i, j), pixelBasis[q[0]][q[1]][i] * pixelBasis[q[2]][q[3]][j]);
        EXPECT_EQ(m(i, j), mirrored(j, i));
      }
    }
  }
}

TEST_F(BlockNoiseTest, NormalMatrixIsSymmetric) {
  // Distinct weights, so that a term added to the wrong block would show.
  WX = 1.5f;
  WY = 0.75f;
  WI = 2.0f;
  WV = 0.25f;
  WB = 3.0f;
  const Matrix<float> normal = AssembleNormalMatrix();
  ASSERT_EQ(normal.GetRows(), coefficientCount);
  ASSERT_EQ(normal.GetCols(), coefficientCount);
  int asymmetric = 0;
  for (int i = 0; i < coefficientCount; ++i) {
    // Compares each lower entry with its mirror by exact float equality and counts every mismatch.
    for (int j = 0; j < i; ++j) asymmetric += normal(i, j) != normal(j, i);
  }
  EXPECT_EQ(asymmetric, 0);
  // The constant term of block 0 (window corner): ridge, border at 16 pixels (corner twice)
  // and the pairs of its 64 pixels, all positive.
  EXPECT_GT(normal(0, 0), WV + 16 * WB * 0.12499999f * 0.12499999f);
}

TEST_F(BlockNoiseTest, NormalMatrixConditionDecidesWhetherTheFitCanBeSolved) {
  const std::string report =
      "Cannot solve the linear eq; Error from GETRF\n"
      "Error detected at source file \"..\\src\\LinearEq\", line 109.\n";
  struct Case {
    float wv;
    float wb;
    bool solvable;
  };
  // With WV and WB both zero, or a WV of only 0.000001, factorization fails with the GETRF report.
  // WB 1 with WV 0 solves, giving one pivot per coefficient.
  const Case cases[] = {{0.0f, 0.0f, false}, {0.000001f, 0.0f, false}, {0.0f, 1.0f, true}};
  for (const Case& c : cases) {
    WV = c.wv;
    WB = c.wb;
    const Matrix<float> normal = AssembleNormalMatrix();
    if (c.solvable) {
      EXPECT_EQ(LUDecompose(normal).PIV.GetDims(), coefficientCount);
    } else {
      EXPECT_EQ(FatalReportOf([&] { LUDecompose(normal); }), report) << c.wv << " " << c.wb;
    }
  }
}

TEST_F(BlockNoiseTest, StepsAreSignedAndClippedToDmax) {
  // Pixels 10 and 11 of line 5, and pixel 10 of lines 7 and 8; the odd columns get +0.5.
  for (double& delta : histMatchDelta[0][1]) delta = 0.5;
  struct Case {
    unsigned char first;
    unsigned char second;
    float horizontal;  // second (odd column) + 0.5 minus first
    float vertical;    // both in an even column
  };
  // Horizontal is the second pixel + 0.5 minus the first, and vertical is the plain difference,
  // both clipped to ±4. For example, 100 and 103 give 3.5 and 3; 100 and 109 give 9.5 and 9, both
  // clipped to 4; 102 and 100 give -1.5 and -2.
  const Case cases[] = {{100, 103, 3.5f, 3.0f},
                        {100, 104, 4.0f, 4.0f},
                        {100, 109, 4.0f, 4.0f},
                        {109, 100, -4.0f, -4.0f},
                        {102, 100, -1.5f, -2.0f}};
  for (const Case& c : cases) {
    *PixelAddress(10, 5) = c.first;
    *PixelAddress(11, 5) = c.second;
    *PixelAddress(10, 7) = c.first;
    *PixelAddress(10, 8) = c.second;
    // Window at (2, 0): pixel 10 is position x = 4 of the even block of region 0.
    EXPECT_EQ(HorizontalStep(0, 2, 0, 0, 0, 0, 4, 5), c.horizontal) << int(c.second);
    EXPECT_EQ(VerticalStep(0, 2, 0, 0, 0, 0, 4), c.vertical) << int(c.second);
  }
  // With DMAX 0, every step is clipped to zero.
  DMAX = 0;
  EXPECT_EQ(HorizontalStep(0, 2, 0, 0, 0, 0, 4, 5), 0.0f);
}

TEST_F(BlockNoiseTest, CorrectionTableParityIsTheImageColumnParity) {
  // Every pixel is 100, and only odd image columns get +2, so the even block's pair at columns 1
  // and 2 steps by -2 and the odd block's pair at columns 2 and 3 steps by +2.
  FillImage([](int, int) { return static_cast<unsigned char>(100); });
  histMatchDelta[0][1][100] = 2.0;  // odd image columns
  // Origin at column 1: the even block's pixels lie in odd image columns.
  EXPECT_EQ(HorizontalStep(0, 1, 0, 0, 0, 0, 0, 0), -2.0f);
  EXPECT_EQ(HorizontalStep(0, 1, 0, 0, 0, 1, 0, 0), 2.0f);
  gainOffsetDelta[0][1][100] = -1.0;
  useGainOffsetModel = true;
  // With the gain-offset model, column 1 reads 99 instead of 102, which turns the step into +1.
  EXPECT_EQ(HorizontalStep(0, 1, 0, 0, 0, 0, 0, 0), 1.0f);
  useGainOffsetModel = false;
  doRadiometricCorrection = false;
  EXPECT_EQ(HorizontalStep(0, 1, 0, 0, 0, 0, 0, 0), 0.0f);
}

TEST_F(BlockNoiseTest, PairsReachingOutOfTheImageHaveNoStep) {
  pixelsPerLine = 60;
  lineCount = 30;
  FillImage([](int x, int y) { return static_cast<unsigned char>(100 + x % 2 + 2 * (y % 2)); });
  // Window at (10, 0): region 3's odd block at x = 1 is column 10 + 48 + 3 = 61 > 59.
  EXPECT_EQ(HorizontalStep(0, 10, 0, 2, 0, 1, 7, 0), -1.0f);  // columns 57 and 58
  EXPECT_EQ(HorizontalStep(0, 10, 0, 3, 0, 0, 0, 0), 1.0f);   // columns 58 and 59
  EXPECT_EQ(HorizontalStep(0, 10, 0, 3, 0, 1, 0, 0), 0.0f);   // column 59: neighbour outside
  EXPECT_EQ(HorizontalStep(0, 10, 0, 3, 0, 1, 1, 0), 0.0f);   // column 61: outside
  EXPECT_EQ(HorizontalStep(0, 10, 0, 0, 3, 0, 0, 7), 0.0f);   // line 31: outside
  // Lines 28 and 29 from the window at line 21; line 29 is the last.
  EXPECT_EQ(VerticalStep(0, 10, 21, 0, 0, 0, 0), 2.0f);
  EXPECT_EQ(VerticalStep(0, 10, 22, 0, 0, 0, 0), 0.0f);
  EXPECT_EQ(VerticalStep(0, 10, 0, 3, 0, 1, 1), 0.0f);  // column 61
}

TEST_F(BlockNoiseTest, FlatWindowAndZeroDmaxGiveNoCorrection) {
  // The textured window at (16, 8) gives a correction with some coefficient above 0.1.
  const Vector<float> textured = FitWindow<terms>(0, 16, 8);
  float largest = 0.0f;
  for (int i = 0; i < coefficientCount; ++i) largest = std::max(largest, std::abs(textured[i]));
  EXPECT_GT(largest, 0.1f);  // the texture alone does give a correction

  DMAX = 0;
  const Vector<float> noSteps = FitWindow<terms>(0, 16, 8);
  DMAX = 4;
  FillImage([](int, int) { return static_cast<unsigned char>(57); });
  histMatchDelta[0][0][57] = 0.25;  // the corrected value is 57.25 everywhere
  histMatchDelta[0][1][57] = 0.25;
  const Vector<float> flat = FitWindow<terms>(0, 16, 8);
  const Vector<float> outside = FitWindow<terms>(0, bufferPixels, bufferLines);
  for (const Vector<float>* v : {&noSteps, &flat, &outside}) {
    ASSERT_EQ(v->GetDims(), coefficientCount);
    for (int i = 0; i < coefficientCount; ++i) ASSERT_EQ((*v)[i], 0.0f) << i;
  }
}

TEST_F(BlockNoiseTest, FitIsRepeatableAndSafeToRunConcurrently) {
  constexpr int windows = 8;
  std::vector<Vector<float>> serial;
  for (int w = 0; w < windows; ++w) serial.push_back(FitWindow<terms>(0, 12 * w, 5 * w));
  std::vector<Vector<float>> parallel(windows);
#pragma omp parallel for schedule(static) num_threads(4)
  // Four threads fit at the same time, and each result must match its serial one bit for bit;
  // shared scratch state would show up as a mismatch.
  for (int w = 0; w < windows; ++w) parallel[w] = FitWindow<terms>(0, 12 * w, 5 * w);
  for (int w = 0; w < windows; ++w) {
    ASSERT_EQ(parallel[w].GetDims(), coefficientCount);
    for (int i = 0; i < coefficientCount; ++i) ASSERT_EQ(parallel[w][i], serial[w][i]) << w;
  }
}

TEST_F(BlockNoiseTest, FitBringsTheTwoSidesOfABlockBorderTogether) {
  // A jump of 3 between window columns 47 and 48, the border of regions 2 and 3, on all lines.
  FillImage([](int x, int) { return static_cast<unsigned char>(x < 48 ? 100 : 103); });
  // Renders the fitted coefficients into the 40 by 80 correction field of the window at the
  // origin.
  const Matrix<float> field = RenderWindow(FitWindow<terms>(0, 0, 0));
  for (int line = 0; line < 40; ++line) {
    const float jump = Enhanced(field, 0, 0, line, 48) - Enhanced(field, 0, 0, line, 47);
    EXPECT_GT(jump, 0.0f) << line;  // reduced, not overturned
    EXPECT_LT(jump, 2.0f) << line;  // about 1.43; more at the window's edge, held by the border
  }
  // No pair elsewhere gets a jump that large.
  for (int line = 0; line < 40; ++line) {
    for (int column = 0; column < 79; ++column) {
      if (column == 47) continue;
      EXPECT_LT(
          std::abs(Enhanced(field, 0, 0, line, column + 1) - Enhanced(field, 0, 0, line, column)),
          1.0f)
          << line << " " << column;
    }
  }
}

TEST_F(BlockNoiseTest, RenderingPlacesEachBlockOnItsOwnCells) {
  // The constant term of block blk lights up block row blk / 10, region blk % 10 / 2 and the
  // columns of parity blk % 2. Block 25 holds window line 17, column 37.
  for (int blk : {0, 1, 25, 49}) {
    Vector<float> coefficients(coefficientCount);
    // The constant term alone, with coefficient 1, should put 0.12499999 on each of its block's 8
    // by 8 cells and 0 everywhere else.
    coefficients[blk * terms] = 1.0f;
    const Matrix<float> field = RenderWindow(coefficients);
    ASSERT_EQ(field.GetRows(), 40);
    ASSERT_EQ(field.GetCols(), 80);
    const int b = blk / 10;
    const int r = blk % 10 / 2;
    const int p = blk % 2;
    int lit = 0;
    for (int line = 0; line < 40; ++line) {
      for (int column = 0; column < 80; ++column) {
        const bool inBlock = line / 8 == b && column / 16 == r && column % 2 == p;
        EXPECT_EQ(field(line, column), inBlock ? 0.12499999f : 0.0f) << line << " " << column;
        lit += inBlock;
      }
    }
    EXPECT_EQ(lit, 64);
  }
}

TEST_F(BlockNoiseTest, RenderingSumsTermsInDoublePrecisionRoundingEachStep) {
  Vector<float> coefficients(coefficientCount);
  for (int k = 0; k < terms; ++k) coefficients[49 * terms + k] = 1.0f / static_cast<float>(k + 3);
  const Matrix<float> field = RenderWindow(coefficients);
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) {
      float expected = 0.0f;
      for (int k = 0; k < terms; ++k) {
        // Each product is added in double and rounded to float after every term, so the exact
        // equality fixes both the order of the terms and the rounding.
        expected = static_cast<float>(expected + static_cast<double>(coefficients[49 * terms + k]) *
                                                     basisTable[k][x][y]);
      }
      EXPECT_EQ(field(32 + y, 64 + 2 * x + 1), expected) << x << " " << y;
      EXPECT_EQ(field(32 + y, 64 + 2 * x), 0.0f);
    }
  }
  // A zero coefficient vector renders an all-zero field.
  const Matrix<float> zero = RenderWindow(Vector<float>(coefficientCount));
  for (int line = 0; line < 40; ++line) {
    for (int column = 0; column < 80; ++column) ASSERT_EQ(zero(line, column), 0.0f);
  }
}
