// Runs the built Kelvor executable on products written into temporary directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ProductWriter.h"
#include "TestUtil.h"

// ---------------------------------------------------------------------------------------------
// Command line and parameter file

namespace {

const std::string usageText =
    "usage: Kelvor <product-dir> <id> [<options> [<out-dir>]]\n"
    "ex.    Kelvor D:\\Products\\Somewhere\\N UDVSKN031072925-O1B1___N\n"
    "<product-dir> dir. name where the VESKA product exist\n"
    "<id>          common part of the VESKA product file name\n"
    "<options>     one or more option character[s] below\n"
    "  n  no radiometric correctio between odd/even pixel, and between CCDs \n"
    "  j  no JPEG noise reduction\n"
    "  g  radiometric correctio between odd/even pixel, and between CCDs \n"
    "\t by gain-offset model (defualt is by histogram matching)\n"
    "  d  dump radiometric correction table\n"
    "  k  keep original image files as .org\n"
    "  o  outputs image files to dir. <out-dir>\n"
    "  p  read parameters from KelvorParams.txt\n"
    "  t  outputs execution time to STDOUT\n";

const std::string identificationSentence =
    "Identification record of file \"KelvorParams.txt\" is invarid, where "
    "\"Kelvor_Parameter_File\" is expected.\n";

std::string KelvorReport(const std::string& message, int srcLine) {
  return message + "\nError detected at source file \"..\\src\\Kelvor\", line " +
         std::to_string(srcLine) + ".\n";
}

// A faulty parameter file in the current directory; the product directory does not exist.
const std::string faultyParameters = "Kelvor_Parameter_File\nNK 5\n";

}  // namespace

TEST(CommandLineTest, AWrongArgumentCountPrintsTheUsage) {
  TempDir cwd;
  WriteFileBytes(cwd / "KelvorParams.txt", faultyParameters);
  const std::vector<std::string> argumentLists[] = {
      {}, {"product"}, {"product", "ID", "po", "out", "fifth"}};
  for (const auto& args : argumentLists) {
    const RunResult r = RunKelvor(args, cwd.Path());
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.out, usageText);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineTest, OptionOWithoutAnOutputDirectoryPrintsTheUsage) {
  TempDir cwd;
  WriteFileBytes(cwd / "KelvorParams.txt", faultyParameters);
  for (const std::string options : {"o", "kon", "njo", "op"}) {
    const RunResult r = RunKelvor({"product", "ID", options}, cwd.Path());
    EXPECT_EQ(r.status, 1) << options;
    EXPECT_EQ(r.out, usageText);
    EXPECT_EQ(r.err, "<out-dir> shall be specified if 'o' option is used.\n");
  }
}

TEST(CommandLineTest, OptionsNAndJTogetherEndTheRunBeforeAnyFileIsRead) {
  TempDir cwd;
  WriteFileBytes(cwd / "KelvorParams.txt", faultyParameters);
  const std::vector<std::string> argumentLists[] = {{"product", "ID", "nj"},
                                                    {"product", "ID", "jXpn", "out"}};
  for (const auto& args : argumentLists) {
    const RunResult r = RunKelvor(args, cwd.Path());
    EXPECT_EQ(r.status, 3) << args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, KelvorReport("No enhancement will be done with n and j option\n", 128));
  }
}

TEST(CommandLineTest, AFaultyParameterFileEndsTheRunBeforeTheProductIsRead) {
  const struct {
    std::string parameters, out, err;
  } cases[] = {
      {"NK 15\n", identificationSentence,
       KelvorReport("NK 15\n\n in file \"KelvorParams.txt\", line 1\nNK 15\n", 133)},
      {"Kelvor_Parameter_File\n\nWX abc\n", "",
       KelvorReport("Record format of file \"KelvorParams.txt\", line 3, field 2 is invarid\n"
                    "WX abc\n",
                    138)},
      {faultyParameters, "",
       KelvorReport("NK is invarid.\n in file \"KelvorParams.txt\", line 2\nNK 5\n", 136)},
      {"Kelvor_Parameter_File\nWB 1\nXY 1\n", "",
       KelvorReport("Unknown record.\n in file \"KelvorParams.txt\", line 3\nXY 1\n", 143)},
  };
  for (const auto& c : cases) {
    TempDir cwd;
    WriteFileBytes(cwd / "KelvorParams.txt", c.parameters);
    const RunResult r = RunKelvor({"product", "ID", "pt"}, cwd.Path());
    EXPECT_EQ(r.status, 3) << c.parameters;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLineTest, TheParameterFileIsTakenOnlyFromTheCurrentDirectory) {
  TempDir cwd;
  std::filesystem::create_directory(cwd / "product");
  WriteFileBytes(cwd / "product/KelvorParams.txt", "Kelvor_Parameter_File\n");
  const RunResult r = RunKelvor({"product", "ID", "p"}, cwd.Path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, KelvorReport("Cannot open File  \"KelvorParams.txt\"", 132));
}

// ---------------------------------------------------------------------------------------------
// Products: reading, radiometric correction, writing

namespace {

const std::string enhancedSentence = "Image was Enhanced by program Kelvor. ";
const std::string notReducedSentence = "JPEG noize was not reduced. ";

// The correction text of a run with the given options, "j" among them ("n" cannot join it).
std::string CorrectionText(const std::string& options) {
  const std::string radiometric = options.find('g') == std::string::npos
                                      ? "Radiometric correction was done by Histogram Matching. "
                                      : "Radiometric correction was done by Gain-Offset model. ";
  return enhancedSentence + radiometric + notReducedSentence;
}

constexpr uint8_t dummyValue = 7;

// Even columns at 100 and odd ones at 110: both models bring the odd columns down by 10.
uint8_t EvenOddPixel(int, int x, int) {
  return x % 2 == 0 ? 100 : 110;
}

// Every line of one level, and each CCD 6 above the one before it: both models bring every
// CCD down to the first.
uint8_t SteppedCcdPixel(int k, int, int y) {
  return 60 + 7 * y + 6 * k;
}

using PixelRule = std::function<uint8_t(int k, int x, int y, uint8_t input)>;

uint8_t DownToFirstCcd(int k, int, int, uint8_t input) {
  return input - 6 * k;
}

uint8_t Unchanged(int, int, int, uint8_t input) {
  return input;
}

uint8_t OddDownBy10(int, int x, int, uint8_t input) {
  return x % 2 == 0 ? input : input - 10;
}

testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " are expected";
  }
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (diff.first == actual.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "byte " << diff.first - actual.begin() << " is "
                                     << int{static_cast<uint8_t>(*diff.first)} << ", expected "
                                     << int{static_cast<uint8_t>(*diff.second)};
}

// A product written into a temporary directory, and runs of Kelvor on it there.
class ProductRunTest : public testing::Test {
 protected:
  std::string ProductDir() const { return dir / "product"; }
  std::string ImagePath(int k) const { return product.ImagePath(ProductDir(), k); }
  std::string Output(int k) const { return ReadFileBytes(ImagePath(k)); }

  void WriteProduct() {
    std::filesystem::remove_all(ProductDir());
    std::filesystem::create_directories(ProductDir());
    product.Write(ProductDir());
  }

  RunResult Run(const std::vector<std::string>& optionsAndOutDir) const {
    std::vector<std::string> args{ProductDir(), product.identifier};
    args.insert(args.end(), optionsAndOutDir.begin(), optionsAndOutDir.end());
    return RunKelvor(args, dir.Path());
  }

  // The dummy counts of image file k: the smaller of its first and last line's.
  LineDummies DummiesOf(int k) const {
    if (!product.lineDummies) return {product.leftDummy, product.rightDummy};
    const LineDummies first = product.lineDummies(k, 0);
    const LineDummies last = product.lineDummies(k, product.lineCount - 1);
    return {std::min(first.left, last.left), std::min(first.right, last.right)};
  }

  // Image file k as the enhanced file must hold it: the descriptor and the line records of the
  // input, the text from byte 464, and the valid pixels rewritten by rule.
  std::string Expected(int k, const std::string& text, const PixelRule& rule) const {
    const int32_t length = product.recordLength;
    std::string bytes = product.ImageBytes(k).substr(0, (product.lineCount + 1) * length);
    bytes.replace(textOffset, text.size(), text);
    const LineDummies dummies = DummiesOf(k);
    for (int y = 0; y < product.lineCount; ++y) {
      for (int x = dummies.left; x < product.pixelsPerLine - dummies.right; ++x) {
        char& b = bytes[(y + 1) * length + pixelOffset + x];
        b = static_cast<char>(rule(k, x, y, static_cast<uint8_t>(b)));
      }
    }
    return bytes;
  }

  // Writes the product, runs with the options ("j" among them) and checks that every image file
  // was replaced by its enhanced version, rewritten by rule, and that nothing else is left in the
  // product directory.
  void ExpectEnhancedInPlace(
      const std::string& options, const PixelRule& rule,
      const std::function<void()>& beforeRun = [] {}) {
    WriteProduct();
    beforeRun();
    const RunResult r = Run({options});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (int k = 0; k < product.ImageFileCount(); ++k) {
      EXPECT_TRUE(SameBytes(Output(k), Expected(k, CorrectionText(options), rule)))
          << "image file " << k;
    }
    EXPECT_EQ(FileCount(ProductDir()), product.ImageFileCount() + 1);
  }

  static int FileCount(const std::string& directory) {
    const std::filesystem::directory_iterator entries(directory);
    return static_cast<int>(std::distance(begin(entries), end(entries)));
  }

  TempDir dir;
  Product product;
};

}  // namespace

TEST_F(ProductRunTest, AConstantImageStaysAsItIs) {
  product.leftDummy = 2;
  product.rightDummy = 3;
  product.pixel = [](int, int, int) { return 100; };
  for (const std::string options : {"j", "jg"}) {
    SCOPED_TRACE(options);
    ExpectEnhancedInPlace(options, Unchanged);
  }
}

TEST_F(ProductRunTest, TheParityOfAPixelIsThatOfItsPositionWithTheDummyPixels) {
  product.leftDummy = 3;
  product.rightDummy = 2;
  product.pixel = [](int k, int x, int y) {
    return x < 3 || x >= 198 ? dummyValue : EvenOddPixel(k, x, y);
  };
  for (const std::string options : {"j", "jg"}) {
    SCOPED_TRACE(options);
    ExpectEnhancedInPlace(options, OddDownBy10);
  }
}

TEST_F(ProductRunTest, ClampsAndTruncatesTheCorrectedPixel) {
  // Odd columns at 100 and 104, even ones at 100 and 105, line by line: the gain-offset pair of
  // the odd columns is 1.25x - 25. The first valid pixel of a line, odd and in no histogram,
  // takes every value below.
  const uint8_t values[] = {0, 19, 41, 50, 60, 101, 102, 103, 200, 255};
  const uint8_t corrected[] = {0, 0, 26, 37, 50, 101, 102, 103, 225, 255};
  product.lineCount = 10;
  product.leftDummy = 1;
  product.pixel = [&](int, int x, int y) -> uint8_t {
    if (x == 0) return dummyValue;
    if (x == 1) return values[y];
    return x % 2 == 0 ? (y % 2 == 0 ? 100 : 105) : (y % 2 == 0 ? 100 : 104);
  };
  ExpectEnhancedInPlace("jg", [&](int, int x, int y, uint8_t input) -> uint8_t {
    if (x == 1) return corrected[y];
    return x % 2 == 1 && input == 104 ? 105 : input;
  });
}

TEST_F(ProductRunTest, EveryLineIsCorrectedOnceAndImagesOf8LinesOrFewerNotAtAll) {
  product.pixelsPerLine = 500;
  product.pixel = EvenOddPixel;
  for (const int lines : {1, 8, 9, 40, 41, 72, 73}) {
    SCOPED_TRACE(lines);
    product.lineCount = lines;
    ExpectEnhancedInPlace("j", lines <= 8 ? PixelRule(Unchanged) : PixelRule(OddDownBy10));
  }
}

TEST_F(ProductRunTest, CcdsWithOtherLevelsAndOddColumnBiasesComeToOneLevel) {
  // Every line of one scene level, 60 + 5y; each CCD adds its level, and its bias in the odd
  // columns. The even columns of the first CCD are the reference and stay as they are; every
  // other pixel comes to within 1 of them.
  const int level[] = {0, 9, -6};
  const int bias[] = {3, -4, 6};
  const auto sceneLevel = [](int y) { return 60 + 5 * y; };
  product.lineCount = 24;
  product.pixel = [&](int k, int x, int y) { return sceneLevel(y) + level[k] + bias[k] * (x % 2); };
  for (const std::string ccds : {"12", "123"}) {
    for (const std::string options : {"j", "jg"}) {
      SCOPED_TRACE(ccds + " " + options);
      product.pointers = Product(ccds).pointers;
      WriteProduct();
      ASSERT_EQ(Run({options}).status, 0);
      for (int k = 0; k < product.ImageFileCount(); ++k) {
        const std::string out = Output(k);
        for (int y = 0; y < product.lineCount; ++y) {
          for (int x = 0; x < product.pixelsPerLine; ++x) {
            const int v =
                static_cast<uint8_t>(out[(y + 1) * product.recordLength + pixelOffset + x]);
            const int tolerance = k == 0 && x % 2 == 0 ? 0 : 1;
            ASSERT_LE(std::abs(v - sceneLevel(y)), tolerance) << k << " " << x << " " << y;
          }
        }
      }
    }
  }
}

TEST_F(ProductRunTest, OptionsChooseTheCorrectionAndWhereTheFilesGo) {
  product.pointers = Product("12").pointers;
  product.pixel = SteppedCcdPixel;
  const std::string dumpName = product.identifier + ".rct.txt";
  const struct {
    std::string options;
    bool toOutDir;
    bool keepsOriginals;
  } cases[] = {
      {"j", false, false},   {"jg", false, false},      {"jk", false, true}, {"jgk", false, true},
      {"jd", false, false},  {"jgdk", false, true},     {"jo", true, false}, {"jko", true, false},
      {"ojgd", true, false}, {"jXYZ123", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    WriteProduct();
    const TempDir outDir;
    std::vector<std::string> args{c.options};
    if (c.toOutDir) args.push_back(outDir.Path());
    std::filesystem::remove(dir / dumpName);
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (int k = 0; k < 2; ++k) {
      const std::string input = product.ImageBytes(k);
      const std::string expected = Expected(k, CorrectionText(c.options), DownToFirstCcd);
      const std::string name = std::filesystem::path(ImagePath(k)).filename();
      const std::string outPath = c.toOutDir ? outDir / name : ImagePath(k);
      EXPECT_TRUE(SameBytes(ReadFileBytes(outPath), expected)) << k;
      if (c.toOutDir) {
        EXPECT_TRUE(SameBytes(Output(k), input)) << k;
      }
      EXPECT_EQ(FileExists(ImagePath(k) + ".org"), c.keepsOriginals) << k;
      if (c.keepsOriginals) {
        EXPECT_TRUE(SameBytes(ReadFileBytes(ImagePath(k) + ".org"), input)) << k;
      }
      EXPECT_FALSE(FileExists(ImagePath(k) + ".tmp")) << k;
    }
    const bool dumps = c.options.find('d') != std::string::npos;
    EXPECT_EQ(FileExists(dir / dumpName), dumps);
    if (dumps) {
      const std::string dump = ReadFileBytes(dir / dumpName);
      EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 262);
    }
    EXPECT_FALSE(FileExists(ProductDir() + "/" + dumpName));
  }
}

TEST_F(ProductRunTest, ASecondRunWithKOverwritesNothing) {
  product.pointers = Product("12").pointers;
  product.pixel = SteppedCcdPixel;
  WriteProduct();
  ASSERT_EQ(Run({"jk"}).status, 0);
  const std::string firstOutputs[] = {Output(0), Output(1)};
  const RunResult r = Run({"jk"});
  EXPECT_EQ(r.status, 0);
  std::string expectedErr;
  for (int k = 0; k < 2; ++k) {
    const std::string path = ImagePath(k);
    expectedErr += "Cannot rename original image file " + path + " to " + path + ".org .\n" +
                   "New image file is " + path + ".tmp .\n";
    EXPECT_TRUE(SameBytes(ReadFileBytes(path + ".org"), product.ImageBytes(k))) << k;
    EXPECT_TRUE(SameBytes(Output(k), firstOutputs[k])) << k;
    // The second run found nothing left to correct.
    EXPECT_TRUE(SameBytes(ReadFileBytes(path + ".tmp"), firstOutputs[k])) << k;
  }
  EXPECT_EQ(r.err, expectedErr);
}

TEST_F(ProductRunTest, AnOldTemporaryFileIsOverwritten) {
  product.pixel = EvenOddPixel;
  ExpectEnhancedInPlace("j", OddDownBy10,
                        [&] { WriteFileBytes(ImagePath(0) + ".tmp", std::string(100000, 'x')); });
}

TEST_F(ProductRunTest, EveryByteButTheValidPixelsAndTheTextIsKept) {
  // Three CCDs with a pattern in every byte that is not examined, sequence numbers that do not
  // count up, dummy counts that differ from line to line (the smaller of the first and the last
  // line's apply to all), and data after the last line record, which is dropped.
  product.pointers = Product("135").pointers;
  product.lineCount = 20;
  product.lineDummies = [](int k, int y) {
    return y == 0 ? LineDummies{5, 2 + k} : y == 19 ? LineDummies{3, 4} : LineDummies{k, 9};
  };
  product.sequenceNumber = [](int k, int r) { return static_cast<uint32_t>(1000 * k - 3 * r); };
  WriteProduct();
  for (int k = 0; k < 3; ++k) AppendBytes(ImagePath(k), "more data");
  ASSERT_EQ(Run({"jk"}).status, 0);
  for (int k = 0; k < 3; ++k) {
    const std::string output = Output(k);
    // Takes the valid pixels from the output: they are whatever the correction made them.
    const PixelRule asWritten = [&](int, int x, int y, uint8_t) {
      return static_cast<uint8_t>(output[(y + 1) * product.recordLength + pixelOffset + x]);
    };
    EXPECT_TRUE(SameBytes(output, Expected(k, CorrectionText("j"), asWritten))) << k;
    EXPECT_NE(output, Expected(k, CorrectionText("j"), Unchanged)) << k;  // pixels did change
    EXPECT_EQ(ReadFileBytes(ImagePath(k) + ".org"), product.ImageBytes(k) + "more data") << k;
  }
}

TEST_F(ProductRunTest, OptionTPrintsTheTimeLast) {
  product.pixel = EvenOddPixel;
  WriteProduct();
  const RunResult r = Run({"jt"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), std::string("time :").size() + 10 + 1);
  // The line is exactly what "time :%10.3f\n" makes of the seconds it shows.
  char line[64];
  std::snprintf(line, sizeof line, "time :%10.3f\n", std::atof(r.out.c_str() + 6));
  EXPECT_EQ(r.out, line);
}

TEST_F(ProductRunTest, OptionPReadsTheParameterFile) {
  product.pixel = EvenOddPixel;
  WriteFileBytes(dir / "KelvorParams.txt", "Kelvor_Parameter_File\nNK 21\nWB 0.5\nDMAX 0\n");
  ExpectEnhancedInPlace("jp", OddDownBy10);
}

// ---------------------------------------------------------------------------------------------
// Block-noise reduction

namespace {

constexpr int blockDummies = 2;

// A smooth scene: steps of well under one level between neighbouring pixels.
double SmoothScene(int x, int y) {
  return 90.0 + 0.25 * x + 0.2 * y + 12.0 * std::sin(x / 40.0) * std::cos(y / 30.0);
}

// -3..3, fixed for each block of 8 lines and 8 columns of one parity.
int BlockOffset(int x, int y) {
  const int j = x - blockDummies;
  const unsigned block = static_cast<unsigned>((j / 16) * 131 + (y / 8) * 71 + (j % 2) * 29);
  return static_cast<int>((block * 2654435761u) >> 28) % 7 - 3;
}

uint8_t SmoothPixel(int, int x, int y) {
  return static_cast<uint8_t>(std::lround(SmoothScene(x, y)));
}

uint8_t BlockyPixel(int k, int x, int y) {
  return static_cast<uint8_t>(std::lround(SmoothScene(x, y) + BlockOffset(x, y) + 2 * k));
}

// Mean absolute steps between neighbouring pixels of one column parity: across the borders of
// the 8x8 blocks of that parity, and inside the blocks.
struct BlockSteps {
  double border;
  double inner;
};

class BlockNoiseRunTest : public ProductRunTest {
 protected:
  BlockNoiseRunTest() {
    product.lineCount = 104;                         // three window rows
    product.pixelsPerLine = 208 + 2 * blockDummies;  // three window columns
    product.leftDummy = blockDummies;
    product.rightDummy = blockDummies;
  }

  int PixelOf(const std::string& image, int x, int y) const {
    return static_cast<uint8_t>(image[(y + 1) * product.recordLength + pixelOffset + x]);
  }

  BlockSteps StepsOf(const std::string& image) const {
    double sums[2] = {0, 0};
    int counts[2] = {0, 0};
    const auto add = [&](bool border, int a, int b) {
      sums[border] += std::abs(a - b);
      ++counts[border];
    };
    const int width = product.pixelsPerLine - 2 * blockDummies;
    for (int y = 0; y < product.lineCount; ++y) {
      for (int j = 0; j < width; ++j) {
        const int x = blockDummies + j;
        if (j + 2 < width) add(j / 2 % 8 == 7, PixelOf(image, x, y), PixelOf(image, x + 2, y));
        if (y + 1 < product.lineCount) {
          add(y % 8 == 7, PixelOf(image, x, y), PixelOf(image, x, y + 1));
        }
      }
    }
    return {sums[1] / counts[1], sums[0] / counts[0]};
  }

  // The absolute changes of the valid pixels.
  std::vector<int> Changes(const std::string& before, const std::string& after) const {
    std::vector<int> changes;
    for (int y = 0; y < product.lineCount; ++y) {
      for (int x = blockDummies; x < product.pixelsPerLine - blockDummies; ++x) {
        changes.push_back(std::abs(PixelOf(before, x, y) - PixelOf(after, x, y)));
      }
    }
    return changes;
  }

  double MeanChange(const std::string& before, const std::string& after) const {
    const std::vector<int> changes = Changes(before, after);
    return std::accumulate(changes.begin(), changes.end(), 0.0) / changes.size();
  }

  int MaxChange(const std::string& before, const std::string& after) const {
    const std::vector<int> changes = Changes(before, after);
    return *std::max_element(changes.begin(), changes.end());
  }

  std::string Text(const std::string& image) const {
    return image.substr(textOffset, enhancedSentence.size() + 36 + 24);
  }
};

}  // namespace

TEST_F(BlockNoiseRunTest, BlockBorderStepsShrinkAndASmoothImageStaysAsItWas) {
  product.pixel = BlockyPixel;
  WriteProduct();
  const std::string input = Output(0);
  ASSERT_EQ(Run({"n"}).status, 0);
  const std::string output = Output(0);
  const BlockSteps before = StepsOf(input);
  const BlockSteps after = StepsOf(output);
  // Measured: the excess of the border steps over the inner ones falls from 1.38 to 0.48.
  EXPECT_GT(before.border - before.inner, 1.2);
  EXPECT_LT(after.border - after.inner, 0.45 * (before.border - before.inner));
  EXPECT_EQ(Text(output),
            enhancedSentence + "No radiometric correction was done. JPEG noize was reduced. ");

  product.pixel = SmoothPixel;
  WriteProduct();
  const std::string smooth = Output(0);
  ASSERT_EQ(Run({"n"}).status, 0);
  // The fitted field is a small fraction of a level; truncation toward zero makes a slightly
  // negative correction one level lower. Measured: half the pixels 1 lower, none changed more.
  EXPECT_LE(MaxChange(smooth, Output(0)), 1);
  EXPECT_LT(MeanChange(smooth, Output(0)), 0.6);
}

TEST_F(BlockNoiseRunTest, TheOutputIsTheSameOnOneThreadAndOnMany) {
  product.pointers = Product("12").pointers;
  product.pixel = BlockyPixel;
  std::vector<std::string> outputs[3];
  const std::vector<std::string> threadCounts[3] = {
      {"OMP_NUM_THREADS=1"}, {"OMP_NUM_THREADS=3"}, {}};
  for (int i = 0; i < 3; ++i) {
    WriteProduct();
    ASSERT_EQ(RunKelvor({ProductDir(), product.identifier}, dir.Path(), threadCounts[i]).status, 0);
    outputs[i] = {Output(0), Output(1)};
  }
  EXPECT_NE(outputs[0][0], product.ImageBytes(0));
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(SameBytes(outputs[1][k], outputs[0][k])) << k;
    EXPECT_TRUE(SameBytes(outputs[2][k], outputs[0][k])) << k;
  }
}

TEST_F(BlockNoiseRunTest, EveryNumberOfTermsReducesTheBlockNoise) {
  product.pixel = BlockyPixel;
  WriteProduct();
  const BlockSteps before = StepsOf(Output(0));
  for (const int terms : {3, 6, 10, 15, 21, 28}) {
    SCOPED_TRACE(terms);
    WriteFileBytes(dir / "KelvorParams.txt",
                   "Kelvor_Parameter_File\nNK " + std::to_string(terms) + "\n");
    WriteProduct();
    const RunResult r = Run({"np"});
    ASSERT_EQ(r.status, 0) << r.err;
    const BlockSteps after = StepsOf(Output(0));
    // Measured: from 0.56 of the excess before (NK 3) down to 0.3.
    EXPECT_LT(after.border - after.inner, 0.65 * (before.border - before.inner));
  }
}

TEST_F(BlockNoiseRunTest, AFitWithoutRidgeOrBorderWeightCannotBeSolved) {
  product.pixel = BlockyPixel;
  const struct {
    std::string weights;
    bool solvable;
  } cases[] = {{"WV 0\nWB 0\n", false}, {"WV 0.000001\nWB 0\n", false}, {"WV 0\nWB 1\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights);
    WriteFileBytes(dir / "KelvorParams.txt", "Kelvor_Parameter_File\n" + c.weights);
    WriteProduct();
    const RunResult r = Run({"p"});
    if (c.solvable) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Cannot solve the linear eq; Error from GETRF\n"
              "Error detected at source file \"..\\src\\LinearEq\", line 109.\n");
    EXPECT_EQ(Output(0), product.ImageBytes(0));
    EXPECT_FALSE(FileExists(ImagePath(0) + ".tmp"));
  }
}

TEST_F(BlockNoiseRunTest, AnImageTooNarrowForAWindowGetsTheRadiometricCorrectionAlone) {
  product.pixelsPerLine = 16 + 2 * blockDummies;
  product.pixel = EvenOddPixel;
  WriteProduct();
  ASSERT_EQ(Run({}).status, 0);
  const std::string text = enhancedSentence +
                           "Radiometric correction was done by Histogram Matching. " +
                           "JPEG noize was reduced. ";
  EXPECT_TRUE(SameBytes(Output(0), Expected(0, text, OddDownBy10)));
}

// ---------------------------------------------------------------------------------------------
// Faults: killed runs and a full disk

namespace {

class FaultRunTest : public BlockNoiseRunTest {
 protected:
  FaultRunTest() {
    product.pointers = Product("12345").pointers;
    product.lineCount = 200;
    product.pixelsPerLine = 400 + 2 * blockDummies;
    product.pixel = BlockyPixel;
  }

  // The enhanced image files of an uninterrupted run with the options.
  std::vector<std::string> EnhancedFiles(const std::string& options) {
    WriteProduct();
    EXPECT_EQ(Run({options}).status, 0);
    std::vector<std::string> files;
    for (int k = 0; k < product.ImageFileCount(); ++k) files.push_back(Output(k));
    return files;
  }

  std::string Outcome(const std::vector<std::string>& enhanced) const {
    std::string outcome;
    for (int k = 0; k < product.ImageFileCount(); ++k) {
      const std::string path = ImagePath(k);
      outcome += FileExists(path + ".tmp")                      ? 't'
                 : FileExists(path) && Output(k) == enhanced[k] ? 'e'
                                                                : 'o';
    }
    return outcome;
  }

  // Every image file is complete under one of its names, as the original or as the enhanced
  // file, and its own name never holds anything else.
  void ExpectNothingLost(const std::vector<std::string>& enhanced) const {
    for (int k = 0; k < product.ImageFileCount(); ++k) {
      const std::string original = product.ImageBytes(k);
      const auto isComplete = [&](const std::string& path) {
        if (!FileExists(path)) return false;
        const std::string bytes = ReadFileBytes(path);
        return bytes == original || bytes == enhanced[k];
      };
      const std::string path = ImagePath(k);
      if (FileExists(path)) {
        EXPECT_TRUE(isComplete(path)) << path;
      }
      EXPECT_TRUE(isComplete(path) || isComplete(path + ".org") || isComplete(path + ".tmp"))
          << path;
    }
  }
};

}  // namespace

TEST_F(FaultRunTest, ARunKilledAtAnyMomentLosesNoImageFile) {
  // With 3 terms the fit's one-time set-up is short: most of a run is spent on the image files.
  WriteFileBytes(dir / "KelvorParams.txt", "Kelvor_Parameter_File\nNK 3\n");
  for (const std::string options : {"p", "pk"}) {
    SCOPED_TRACE(options);
    const std::vector<std::string> enhanced = EnhancedFiles(options);
    // The moments are spread over the time of a whole run; the outcome must hold at any moment.
    WriteProduct();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run({options}).status, 0);
    const auto runTime = std::chrono::steady_clock::now() - start;
    constexpr int kills = 30;
    std::map<std::string, int> outcomes;
    for (int i = 0; i < kills; ++i) {
      WriteProduct();
      ChildProcess run(KELVOR_BINARY, {ProductDir(), product.identifier, options},
                       {dir.Path(), {"OMP_WAIT_POLICY=passive"}});
      std::this_thread::sleep_for(runTime * i / kills);
      run.Kill();
      run.Wait();
      ExpectNothingLost(enhanced);
      ++outcomes[Outcome(enhanced)];
    }
    // Where the kills fell: for each image file, o (still the original), t (a temporary file
    // beside it) or e (enhanced in place).
    std::cout << "kills with options \"" << options << "\":";
    for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count;
    std::cout << "\n";
  }
}

TEST_F(FaultRunTest, AFullDiskEndsTheRunWithTheWriteReportAndKeepsTheInput) {
  WriteProduct();
  const long imageBytes = static_cast<long>(product.ImageBytes(0).size());
  const RunResult r =
      RunKelvor({ProductDir(), product.identifier}, ChildSetup{dir.Path(), {}, imageBytes / 2});
  EXPECT_EQ(r.status, 3);
  const std::string file = "File  \"" + ImagePath(0) + ".tmp\"\n";
  const bool writeReport =
      r.err ==
      "Cannot write to " + file + "Error detected at source file \"..\\src\\Kelvor\", line 363.\n";
  const bool closeReport =
      r.err ==
      "Cannot close " + file + "Error detected at source file \"..\\src\\Kelvor\", line 364.\n";
  EXPECT_TRUE(writeReport || closeReport) << r.err;
  for (int k = 0; k < product.ImageFileCount(); ++k) {
    EXPECT_EQ(Output(k), product.ImageBytes(k)) << k;
  }
}
