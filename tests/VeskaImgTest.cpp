/*
 * Tests correction routines built on 256-entry tables of 8-bit pixel values: histograms with mean,
 * population standard deviation and cumulative fraction; gain-offset pairs taken from those
 * statistics and composed; and histogram matching that turns two histograms into a per-value delta
 * table. A product reader loads a volume directory and its image files into global state, which
 * BuildCorrectionTables reads to fill delta tables, lookup tables and gain-offset pairs per image
 * file and per even or odd column. DumpCorrectionTables writes those globals as text. Products are
 * written from a Product description, then patched or cut to break one check at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ProductWriter.h"
#include "TestUtil.h"
#include "VeskaImg.h"

namespace {

// Repeated values add up; CompleteHistogram derives total, mean, sd and cdf from the counts.
Histogram HistogramOf(std::initializer_list<std::pair<int, int32_t>> counts) {
  Histogram h{};
  for (const auto& [value, count] : counts) h.count[value] += count;
  CompleteHistogram(h);
  return h;
}

DeltaTable ConstantTable(double d) {
  DeltaTable t;
  for (double& e : t.delta) e = d;
  return t;
}

// The form of every fatal report raised from the VeskaImg source.
std::string VeskaImgReport(const std::string& message, int srcLine) {
  return message + "\nError detected at source file \"..\\src\\VeskaImg\", line " +
         std::to_string(srcLine) + ".\n";
}

// The two spaces before the quoted name are part of the report text.
std::string FileReport(const std::string& verb, const std::string& name, int srcLine) {
  return VeskaImgReport(verb + " File  \"" + name + "\"", srcLine);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Histograms and the gain-offset model

TEST(HistogramTest, OneValueHasItsMeanAndNoSpread) {
  const Histogram h = HistogramOf({{77, 5}});
  EXPECT_EQ(h.total, 5);
  EXPECT_EQ(h.mean, 77.0);
  EXPECT_EQ(h.sd, 0.0);
  // cdf[v] is the fraction of counts at or below v.
  EXPECT_EQ(h.cdf[76], 0.0);
  EXPECT_EQ(h.cdf[77], 1.0);
  EXPECT_EQ(h.cdf[255], 1.0);
}

TEST(HistogramTest, TwoValuesGiveThePopulationSd) {
  const Histogram h = HistogramOf({{90, 3}, {110, 3}});
  EXPECT_EQ(h.total, 6);
  EXPECT_EQ(h.mean, 100.0);
  // Squared deviations of 100 each, six times, make 600; 600 / 6 = 100, whose root is 10.
  EXPECT_EQ(h.sd, 10.0);  // population form: divided by 6, not 5
  EXPECT_EQ(h.cdf[89], 0.0);
  EXPECT_EQ(h.cdf[90], 0.5);
  EXPECT_EQ(h.cdf[109], 0.5);
  EXPECT_EQ(h.cdf[110], 1.0);
}

TEST(HistogramTest, AnEmptyHistogramHasZeroStatistics) {
  // With no counts the statistics stay zero instead of dividing by zero.
  const Histogram h = HistogramOf({});
  EXPECT_EQ(h.total, 0);
  EXPECT_EQ(h.mean, 0.0);
  EXPECT_EQ(h.sd, 0.0);
  for (const double c : h.cdf) EXPECT_EQ(c, 0.0);
}

// The model maps x to (1 + gain) x + offset, with 1 + gain = sdB / sdA; e.g. 12 / 10 gives 0.2 and
// offset 110 - 1.2 * 100 = -10. A source sd of 0 keeps gain 0, and a reference sd of 0 gives -1.
TEST(GainOffsetTest, PairsFromStatistics) {
  const Histogram mean100sd10 = HistogramOf({{90, 1}, {110, 1}});
  const Histogram mean110sd12 = HistogramOf({{98, 1}, {122, 1}});
  const Histogram mean104sd10 = HistogramOf({{94, 1}, {114, 1}});
  const Histogram constant50 = HistogramOf({{50, 9}});
  const Histogram empty = HistogramOf({});
  const struct {
    const char* name;
    const Histogram& a;
    const Histogram& b;
    double gain;
    double offset;
  } cases[] = {
      {"scale and move", mean100sd10, mean110sd12, 0.2, -10.0},
      {"equal sds", mean100sd10, mean104sd10, 0.0, 4.0},
      {"itself", mean100sd10, mean100sd10, 0.0, 0.0},
      {"source of one value", constant50, mean100sd10, 0.0, 50.0},
      {"reference of one value", mean100sd10, constant50, -1.0, 50.0},
      {"empty source", empty, mean100sd10, 0.0, 0.0},
      {"empty reference", mean100sd10, empty, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const GainOffset pair = GainOffsetFromStats(c.a, c.b);
    EXPECT_NEAR(pair.gain, c.gain, 1e-12) << c.name;
    EXPECT_NEAR(pair.offset, c.offset, 1e-12) << c.name;
    // Empty histograms give a zero pair, so the mean check is skipped for them.
    if (c.a.total > 0 && c.b.total > 0) {
      // The model moves the source's mean onto the reference's.
      EXPECT_NEAR((1 + pair.gain) * c.a.mean + pair.offset, c.b.mean, 1e-12) << c.name;
    }
  }
}

TEST(GainOffsetTest, CompositionAppliesFirstThenSecond) {
  const GainOffset first{0.5, 2.0};    // x -> 1.5x + 2
  const GainOffset second{1.0, -3.0};  // x -> 2x - 3
  const GainOffset both = ComposeGainOffset(first, second);
  EXPECT_EQ(both.gain, 2.0);  // x -> 3x + 1
  EXPECT_EQ(both.offset, 1.0);
  // A zero pair, written out or default-made, leaves the other pair unchanged on either side.
  for (const GainOffset& c : {ComposeGainOffset(first, {0.0, 0.0}), ComposeGainOffset({}, first)}) {
    EXPECT_EQ(c.gain, first.gain);
    EXPECT_EQ(c.offset, first.offset);
  }
}

// ---------------------------------------------------------------------------------------------
// Histogram matching

TEST(MatchHistogramsTest, AHistogramMatchedAgainstItselfNeedsNoCorrection) {
  const Histogram h = HistogramOf({{30, 5000}, {100, 10000}, {150, 10000}});
  // The third argument is the smallest count that the smoothing window must gather around each
  // value.
  const DeltaTable d = MatchHistograms(h, h, 20000);
  for (const double e : d.delta) EXPECT_EQ(e, 0.0);
}

TEST(MatchHistogramsTest, InterpolatesTheReferenceAndSmoothsOverTheSourceCounts) {
  // Source values 10 and 20 match the fractions 0.5 and 1 of a reference all at 100: 10 goes to
  // 99.5 (interpolated between 99 and 100), 20 to 100.
  const Histogram source = HistogramOf({{10, 20000}, {20, 20000}});
  const Histogram reference = HistogramOf({{100, 40000}});
  const DeltaTable d = MatchHistograms(source, reference, 20000);
  EXPECT_EQ(d.delta[10], 89.5);
  EXPECT_EQ(d.delta[20], 80.0);
  // Value 0 needs half-width 10 before its window covers the 20000 counts at 10.
  EXPECT_EQ(d.delta[0], 89.5);   // the window first reaches 10
  EXPECT_EQ(d.delta[14], 89.5);  // 10 is nearer than 20
  // At 15 both values enter at half-width 5, 20000 each: (89.5 + 80) / 2.
  EXPECT_EQ(d.delta[15], 84.75);
  EXPECT_EQ(d.delta[255], 80.0);
  // With more counts needed, the window of 14 stops at half-width 7: 10 is weighed 4 times and
  // 20 twice.
  const DeltaTable wide = MatchHistograms(source, reference, 120000);
  // At 14, value 10 enters at half-width 4 and 20 at 6; steps 4 to 7 add 20000 + 20000 + 40000 +
  // 40000 = 120000.
  EXPECT_NEAR(wide.delta[14], (4 * 89.5 + 2 * 80.0) / 6, 1e-12);
}

TEST(MatchHistogramsTest, EdgeCasesOfTheRawCorrection) {
  // Values whose fraction is at most the reference's at 0 stay where they are.
  const DeltaTable halfAtZero = MatchHistograms(HistogramOf({{10, 20000}, {200, 20000}}),
                                                HistogramOf({{0, 5}, {100, 5}}), 20000);
  // Source 10 sits at fraction 0.5, which the reference already reaches at 0.
  EXPECT_EQ(halfAtZero.delta[10], 0.0);
  // All at 0 against all at 255: every entry moves by 255.
  const DeltaTable up = MatchHistograms(HistogramOf({{0, 20000}}), HistogramOf({{255, 3}}), 20000);
  for (const double e : up.delta) EXPECT_EQ(e, 255.0);
  // An empty reference gives no correction.
  const DeltaTable none = MatchHistograms(HistogramOf({{60, 20000}}), HistogramOf({}), 20000);
  for (const double e : none.delta) EXPECT_EQ(e, 0.0);
}

TEST(MatchHistogramsTest, FailsWhenTheSourceCannotSupplyTheCounts) {
  const Histogram reference = HistogramOf({{128, 100}});
  // 20000 pixels always suffice, even at the far end.
  const DeltaTable d = MatchHistograms(HistogramOf({{255, 20000}}), reference, 20000);
  // At value 0 the 255s first enter at half-width 255, counted once, which still makes 20000.
  EXPECT_EQ(d.delta[0], d.delta[255]);
  // 78 pixels never do: each is counted at most 256 times.
  EXPECT_EQ(FatalReportOf([&] {
              MatchHistograms(HistogramOf({{0, 78}}), reference, 20000);
            }),
            VeskaImgReport("Internal error.", 314));
  EXPECT_EQ(FatalReportOf([&] { MatchHistograms(HistogramOf({}), reference, 20000); }),
            VeskaImgReport("Internal error.", 314));
}

TEST(ComposeDeltaTablesTest, ReadsTheSecondTableWhereTheFirstMovesTheValue) {
  DeltaTable identity;
  for (int i = 0; i < 256; ++i) identity.delta[i] = i;  // second[k] = k shows where it was read
  const DeltaTable zeros = ConstantTable(0.0);
  const DeltaTable upByHalf = ConstantTable(2.5);
  const DeltaTable composed = ComposeDeltaTables(upByHalf, identity);
  // The first table moves the value; the second is read at that value, rounded to nearest and
  // limited to 0 to 255, and the two deltas add.
  EXPECT_EQ(composed.delta[0], 2.5 + 3);  // NearestInt(2.5) is 3
  EXPECT_EQ(composed.delta[100], 2.5 + 103);
  EXPECT_EQ(composed.delta[253], 2.5 + 255);  // 255.5 is limited to 255
  // 200 - 300 = -100 is limited to 0, where identity reads 0.
  EXPECT_EQ(ComposeDeltaTables(ConstantTable(-300.0), identity).delta[200], -300.0);  // read at 0
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(ComposeDeltaTables(zeros, identity).delta[i], identity.delta[i]);
    EXPECT_EQ(ComposeDeltaTables(upByHalf, zeros).delta[i], 2.5);
  }
}

// ---------------------------------------------------------------------------------------------
// Product reader

namespace {

class ProductTest : public testing::Test {
 protected:
  // Closes the loaded image files so that the next test can rewrite and reopen them.
  ~ProductTest() override { CloseImageFiles(); }

  std::string VolumePath() const { return product.VolumePath(SharedProductDir()); }
  std::string ImagePath(int k) const { return product.ImagePath(SharedProductDir(), k); }
  // Records are of fixed length, so record r begins at r times the length; line records follow the
  // descriptor record.
  int64_t RecordOffset(int record) const {
    return static_cast<int64_t>(record) * product.recordLength;
  }

  Product product;
};

// A product that breaks one check, and the report it gets.
struct BrokenProduct {
  const char* name;
  // Changes the description before it is written.
  std::function<void(Product&)> shape;  // before writing
  std::function<void(const Product&, const std::string& vol, const std::string& img0,
                     const std::string& img1)>
      patch;  // after writing
  // Builds the expected report from the volume path and the first image path.
  std::function<std::string(const std::string& vol, const std::string& img0)> report;
};

}  // namespace

TEST_F(ProductTest, ReadsTheImageFilesOfTheImageryPointers) {
  product = Product("3A");
  // Only pointers whose name begins with upper-case IMAGERY are taken: IMAGERz and imagery are
  // skipped, IMAGERY_EXTRA counts.
  product.pointers.insert(product.pointers.begin() + 1, {'7', "IMAGERz"});
  product.pointers.push_back({'5', "IMAGERY_EXTRA"});
  product.pointers.push_back({'6', "imagery"});
  product.lineCount = 9;
  product.pixelsPerLine = 300;
  // 10000 is the largest record length accepted; 10001 is reported below.
  product.recordLength = 10000;
  product.lineDummies = [](int, int y) {
    return y == 0 ? LineDummies{10, 3} : y == 8 ? LineDummies{7, 4} : LineDummies{0, 0};
  };
  WriteSharedProduct(product);
  LoadSharedProduct();
  ASSERT_EQ(imageFileCount, 3);
  EXPECT_EQ(recordLength, 10000);
  EXPECT_EQ(lineCount, 9);
  EXPECT_EQ(pixelsPerLine, 300);
  const struct {
    char ccdChar;
    int32_t ccd;
  } expected[] = {{'3', 3}, {'A', 0}, {'5', 5}};
  for (int k = 0; k < 3; ++k) {
    const ImageFileEntry& e = imageFiles[k];
    EXPECT_EQ(e.ccdChar[0], expected[k].ccdChar);
    EXPECT_EQ(e.ccdChar[1], '\0');
    // A CCD digit gives its number; the letter A gives 0.
    EXPECT_EQ(e.ccd, expected[k].ccd);
    EXPECT_EQ(e.path, ImagePath(k));
    EXPECT_EQ(e.file.name, e.path);
    EXPECT_NE(e.file.stream, nullptr);
    EXPECT_EQ(e.leftDummy, 7);  // the smaller of the first and the last line's
    EXPECT_EQ(e.rightDummy, 3);
    // 34 + leftDummy = 41; validPixels = 300 - 7 - 3 = 290, and lastByte = 41 + 290 - 1 = 330.
    EXPECT_EQ(e.firstByte, 41);
    EXPECT_EQ(e.validPixels, 290);
    EXPECT_EQ(e.lastByte, 330);
  }
  EXPECT_EQ(imageFiles[0].path, SharedProductDir() + "/IMG-03-SHARED");
  EXPECT_EQ(imageFiles[1].path, SharedProductDir() + "/IMG-0A-SHARED");
}

TEST_F(ProductTest, AVolumeDirectoryWithoutImageryListsNoImageFile) {
  product = Product("");
  product.pointers = {{'1', "LEADER"}, {'2', "TRAILER"}};
  WriteSharedProduct(product);
  // Cleared so that the test can show the loader leaves them untouched when no image file is
  // listed.
  recordLength = lineCount = pixelsPerLine = 0;
  LoadSharedProduct();
  EXPECT_EQ(imageFileCount, 0);
  EXPECT_EQ(recordLength, 0);
  EXPECT_EQ(lineCount, 0);
  EXPECT_EQ(pixelsPerLine, 0);
}

TEST_F(ProductTest, AcceptsTheLimitsAndWhatIsNotExamined) {
  const struct {
    const char* name;
    std::function<void(Product&)> shape;
    std::function<void(const Product&, const std::string& vol)> patch;
  } cases[] = {
      {"eight image files", [](Product& p) { p.pointers = Product("12345678").pointers; },
       [](const Product&, const std::string&) {}},
      {"464 + the longest enhancement text", [](Product& p) { p.recordLength = 585; },
       [](const Product&, const std::string&) {}},
      {"pixels up to the end of the record, all dummy",
       [](Product& p) {
         // Pixel bytes start 34 bytes into a line record, so this fills the record exactly; with
         // every pixel dummy, zero valid pixels are accepted.
         p.pixelsPerLine = p.recordLength - 34;
         p.leftDummy = 300;
         p.rightDummy = p.pixelsPerLine - 300;
       },
       [](const Product&, const std::string&) {}},
      {"text record of another length", [](Product&) {},
       [](const Product&, const std::string& vol) {
         // The length field of the third 360-byte volume record, which this case calls the text
         // record, is not checked.
         PatchBytes(vol, 2 * 360 + 8, BigEndian32(0));
       }},
      {"sequence numbers that do not count up",
       [](Product& p) { p.sequenceNumber = [](int, int r) { return 77u - r; }; },
       [](const Product&, const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    product = Product();
    c.shape(product);
    WriteSharedProduct(product);
    c.patch(product, VolumePath());
    LoadSharedProduct();
    EXPECT_EQ(imageFileCount, product.ImageFileCount());
    EXPECT_EQ(recordLength, product.recordLength);
    EXPECT_EQ(pixelsPerLine, product.pixelsPerLine);
  }
}

// Each case breaks one check, and the expected report names the source line of the check that
// fires, so the order of the checks is visible: e.g. wrong codes and a wrong length give the type
// report, because the codes are checked first.
TEST_F(ProductTest, ReportsABrokenProduct) {
  using P = const Product&;
  using S = const std::string&;
  const auto readFrom = [](S name, int line) { return FileReport("Cannot read from", name, line); };
  const auto typeOf = [](S name, int line) {
    return VeskaImgReport("record type is incorrect in " + name, line);
  };
  const auto lengthOf = [](S name, int line) {
    return VeskaImgReport("Record length is incorrect in  " + name, line);
  };
  const auto patchVolume = [](int64_t offset, const std::string& bytes) {
    return [=](P, S vol, S, S) { PatchBytes(vol, offset, bytes); };
  };
  const auto patchImage0 = [](int64_t offset, const std::string& bytes) {
    return [=](P, S, S img0, S) { PatchBytes(img0, offset, bytes); };
  };
  const auto patchImage1 = [](int64_t offset, const std::string& bytes) {
    return [=](P, S, S, S img1) { PatchBytes(img1, offset, bytes); };
  };
  const auto noShape = [](Product&) {};
  const auto noPatch = [](P, S, S, S) {};
  // Written at offset 4 of a record, these bytes make its type check fail.
  const std::string lineCodes = "\xED\xED\x92\x12";
  const std::string descriptorCodes = "\x3F\xC0\x12\x12";
  const BrokenProduct cases[] = {
      {"no volume directory", noShape, [](P, S vol, S, S) { std::remove(vol.c_str()); },
       [](S vol, S) { return FileReport("Cannot open", vol, 84); }},
      {"volume descriptor cut short", noShape, [](P, S vol, S, S) { TruncateFile(vol, 359); },
       [&](S vol, S) { return readFrom(vol, 86); }},
      {"volume descriptor codes", noShape, patchVolume(5, "\xC1"),
       [&](S vol, S) { return typeOf(vol, 87); }},
      {"volume descriptor length", noShape, patchVolume(8, BigEndian32(361)),
       [&](S vol, S) { return lengthOf(vol, 87); }},
      {"codes and length both wrong", noShape, patchVolume(4, std::string(8, '\0')),
       [&](S vol, S) { return typeOf(vol, 87); }},
      {"no text record", [](Product& p) { p.textRecord = false; }, noPatch,
       [&](S vol, S) { return readFrom(vol, 91); }},
      {"file pointer length", noShape, patchVolume(360 + 8, BigEndian32(720)),
       [&](S vol, S) { return lengthOf(vol, 93); }},
      {"record that is no file pointer, after an image file",
       [](Product& p) { p.pointers = Product("12").pointers; }, patchVolume(2 * 360 + 4, lineCodes),
       [&](S vol, S) { return typeOf(vol, 93); }},
      {"nine image files",
       [](Product& p) {
         p.pointers = Product("123456789").pointers;
         // Nine imagery pointers after a leading LEADER pointer exceed the limit of eight.
         p.pointers.insert(p.pointers.begin(), {'0', "LEADER"});
       },
       noPatch,
       [](S vol, S) { return VeskaImgReport("More than 8 image files are listed in " + vol, 99); }},
      {"no image file", noShape, [](P, S, S img0, S) { std::remove(img0.c_str()); },
       [](S, S img0) { return FileReport("Cannot open", img0, 110); }},
      {"image file of 179 bytes", noShape, [](P, S, S img0, S) { TruncateFile(img0, 179); },
       [&](S, S img0) { return readFrom(img0, 112); }},
      {"record lengths differ, second file checked after 180 bytes",
       [](Product& p) { p.pointers = Product("12").pointers; },
       [](P, S, S, S img1) {
         // The second file's length differs and the file is cut to 180 bytes; the report is about
         // the lengths, not a failed read, so the lengths are compared after its first 180 bytes.
         PatchBytes(img1, 8, BigEndian32(601));
         TruncateFile(img1, 180);
       },
       [](S, S) { return VeskaImgReport("Record length of image files are not same", 115); }},
      {"record length above MaxRecLen", [](Product& p) { p.recordLength = 10001; }, noPatch,
       [](S, S) { return VeskaImgReport("MaxRecLen is too small", 116); }},
      {"negative record length", noShape, patchImage0(8, BigEndian32(0xFFFFFFF0u)),
       [](S, S img0) { return VeskaImgReport("Record length is too short in " + img0, 117); }},
      {"record length 0", noShape, patchImage0(8, BigEndian32(0)),
       [&](S, S img0) { return readFrom(img0, 119); }},
      {"descriptor cut short", noShape, [](P, S, S img0, S) { TruncateFile(img0, 599); },
       [&](S, S img0) { return readFrom(img0, 119); }},
      {"descriptor codes", noShape, patchImage0(7, "\x13"),
       [&](S, S img0) { return typeOf(img0, 120); }},
      {"descriptor codes before a short record length", [](Product& p) { p.recordLength = 584; },
       patchImage0(4, lineCodes), [&](S, S img0) { return typeOf(img0, 120); }},
      {"record length too short for the enhancement text", [](Product& p) { p.recordLength = 584; },
       noPatch,
       [](S, S img0) { return VeskaImgReport("Record length is too short in " + img0, 121); }},
      {"line counts differ", [](Product& p) { p.pointers = Product("12").pointers; },
       patchImage1(180, NumberField(11, 6)),
       [](S, S) { return VeskaImgReport("Lines of image files are not same", 124); }},
      {"pixel counts differ", [](Product& p) { p.pointers = Product("12").pointers; },
       patchImage1(248, NumberField(199, 8)),
       [](S, S) { return VeskaImgReport("Pixels of image files are not same", 128); }},
      {"no line record", noShape, [](P p, S, S img0, S) { TruncateFile(img0, p.recordLength); },
       [&](S, S img0) { return readFrom(img0, 132); }},
      {"first line record codes", noShape,
       [=](P p, S, S img0, S) { PatchBytes(img0, p.recordLength + 4, descriptorCodes); },
       [&](S, S img0) { return typeOf(img0, 133); }},
      {"first line record length", noShape,
       [](P p, S, S img0, S) { PatchBytes(img0, p.recordLength + 8, BigEndian32(599)); },
       [&](S, S img0) { return lengthOf(img0, 133); }},
      {"image size beyond 32 bits", [](Product& p) { p.recordLength = 2148; },
       patchImage0(180, "999999"),
       [](S, S img0) {
         // 999999 lines of 2148 bytes make 2147997852 bytes, above 2147483647; with 2147 bytes the
         // size stays below it and the read of the missing lines fails.
         return VeskaImgReport("Image size exceeds 2147483647 bytes in " + img0, 136);
       }},
      {"image size at 32 bits, more lines than present", [](Product& p) { p.recordLength = 2147; },
       patchImage0(180, "999999"), [&](S, S img0) { return readFrom(img0, 138); }},
      {"line count 0", noShape, patchImage0(180, NumberField(0, 6)),
       [&](S, S img0) { return typeOf(img0, 139); }},
      {"negative line count", noShape, patchImage0(180, NumberField(-1, 6)),
       [](S, S img0) { return FileReport("Cannot seek ", img0, 137); }},
      {"last line record length", noShape,
       [](P p, S, S img0, S) {
         // The last line record is record lineCount; with a line count of 0 that is the descriptor
         // itself, so its type check fails at the same source line.
         PatchBytes(img0, p.lineCount * p.recordLength + 8, BigEndian32(0));
       },
       [&](S, S img0) { return lengthOf(img0, 139); }},
      {"pixels past the line record", [](Product& p) { p.pixelsPerLine = p.recordLength - 33; },
       noPatch,
       [](S, S img0) {
         // One pixel more than fits after the 34 leading bytes.
         return VeskaImgReport("Pixels of a line exceed the record length in " + img0, 141);
       }},
      {"negative dummy count",
       [](Product& p) {
         // A negative right dummy count on the first line.
         p.lineDummies = [](int, int y) { return LineDummies{0, y == 0 ? -1 : 0}; };
       },
       noPatch,
       [](S, S img0) {
         return VeskaImgReport("Dummy pixels exceed the pixels of a line in " + img0, 142);
       }},
      {"dummy counts above the pixels",
       [](Product& p) {
         // 100 + (pixelsPerLine - 99) exceeds the pixels by one.
         p.leftDummy = 100;
         p.rightDummy = p.pixelsPerLine - 99;
       },
       noPatch,
       [](S, S img0) {
         return VeskaImgReport("Dummy pixels exceed the pixels of a line in " + img0, 142);
       }},
  };
  for (const BrokenProduct& c : cases) {
    SCOPED_TRACE(c.name);
    product = Product();
    c.shape(product);
    WriteSharedProduct(product);
    // Only cases with two image files patch the second one; otherwise its path stays empty.
    const std::string img1 = product.ImageFileCount() > 1 ? ImagePath(1) : "";
    c.patch(product, VolumePath(), ImagePath(0), img1);
    EXPECT_EQ(FatalReportOf(LoadSharedProduct), c.report(VolumePath(), ImagePath(0)));
  }
}

// ---------------------------------------------------------------------------------------------
// Correction-table builder

namespace {

// Every line of one value, 60 + 7y, so that groups of pixels with the same lines but another
// level have histograms that are exact shifts of each other.
int LineLevel(int y) {
  return 60 + 7 * y;
}

}  // namespace

TEST_F(ProductTest, OneImageFileGetsTheWholeOddToEvenCorrection) {
  // Odd columns 4 above the even ones; the parity is that of x counted with the dummy pixels.
  for (const int leftDummy : {0, 1, 3}) {
    SCOPED_TRACE(leftDummy);
    product = Product();
    product.leftDummy = leftDummy;
    // The even columns are the reference for image file 0, so they get no correction and the odd
    // ones move down by 4.
    product.pixel = [](int, int x, int y) { return LineLevel(y) + (x % 2 == 1 ? 4 : 0); };
    WriteSharedProduct(product);
    LoadSharedProduct();
    BuildCorrectionTables();
    for (int v = 0; v < 256; ++v) {
      EXPECT_EQ(histMatchDelta[0][0][v], 0.0);
      EXPECT_EQ(histMatchLut[0][0][v], v);
      EXPECT_EQ(histMatchDelta[0][1][v], -4.0);
      // The lookup table applies the delta, limited at 0.
      EXPECT_EQ(histMatchLut[0][1][v], std::max(v - 4, 0));
      EXPECT_NEAR(gainOffsetDelta[0][1][v], -4.0, 1e-9);
    }
    // The reference group keeps an exact zero pair.
    EXPECT_EQ(gainOffsetCoefs[0][0].gain, 0.0);
    EXPECT_EQ(gainOffsetCoefs[0][0].offset, 0.0);
    EXPECT_NEAR(gainOffsetCoefs[0][1].gain, 0.0, 1e-12);
    EXPECT_NEAR(gainOffsetCoefs[0][1].offset, -4.0, 1e-9);
  }
}

TEST_F(ProductTest, TheFirstValidPixelOfALineCountsNowhere) {
  const auto tablesOf = [&](std::function<uint8_t(int, int, int)> pixel) {
    product = Product();
    product.leftDummy = 5;
    product.pixel = pixel;
    WriteSharedProduct(product);
    LoadSharedProduct();
    BuildCorrectionTables();
    // Copies 512 doubles starting at [0][0][0], both parities of image file 0, since the arrays
    // are contiguous.
    std::vector<double> tables(&histMatchDelta[0][0][0], &histMatchDelta[0][0][0] + 512);
    tables.insert(tables.end(), &gainOffsetDelta[0][0][0], &gainOffsetDelta[0][0][0] + 512);
    return tables;
  };
  const auto scene = [](int, int x, int y) { return static_cast<uint8_t>(100 + (x * 3 + y) % 40); };
  const std::vector<double> plain = tablesOf(scene);
  // Column 5 is the first valid pixel when leftDummy is 5; setting it to 255 must leave every
  // table unchanged.
  EXPECT_EQ(tablesOf([&](int k, int x, int y) { return x == 5 ? 255 : scene(k, x, y); }), plain);
}

TEST_F(ProductTest, ChainsTheImageFilesByTheirBorders) {
  // No bias; image file 1 is 6 above image file 0 near their border and everywhere else.
  product = Product("12");
  // Both parities of file 1 move by -6 so that it matches file 0 across their border.
  product.pixel = [](int k, int, int y) { return LineLevel(y) + 6 * k; };
  WriteSharedProduct(product);
  LoadSharedProduct();
  BuildCorrectionTables();
  for (int p = 0; p < 2; ++p) {
    for (int v = 0; v < 256; ++v) {
      EXPECT_EQ(histMatchDelta[0][p][v], 0.0);
      EXPECT_EQ(histMatchDelta[1][p][v], -6.0);
      EXPECT_NEAR(gainOffsetDelta[1][p][v], -6.0, 1e-9);
    }
    EXPECT_NEAR(gainOffsetCoefs[1][p].offset, -6.0, 1e-9);
  }
}

TEST_F(ProductTest, BuilderFailures) {
  // One line of 100 pixels: 50 odd pixels cannot supply the counts of the matching.
  product = Product();
  product.lineCount = 1;
  // Only 50 odd pixels exist, too few for the counts of the matching, so it fails with the same
  // internal error.
  product.pixelsPerLine = 100;
  WriteSharedProduct(product);
  LoadSharedProduct();
  EXPECT_EQ(FatalReportOf(BuildCorrectionTables), VeskaImgReport("Internal error.", 314));
  // An image file that loses lines after it was loaded.
  product = Product();
  WriteSharedProduct(product);
  LoadSharedProduct();
  // Keeps the descriptor and four line records, so the builder's reading of the fifth line fails.
  TruncateFile(ImagePath(0), RecordOffset(5));
  EXPECT_EQ(FatalReportOf(BuildCorrectionTables),
            FileReport("Cannot read from", ImagePath(0), 168));
}

// ---------------------------------------------------------------------------------------------
// Correction-table dump

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(DumpTest, LayoutOfTwoImageFiles) {
  imageFileCount = 2;
  imageFiles[0].ccd = 1;
  imageFiles[1].ccd = 2;
  gainOffsetCoefs[0][0] = {0.0, 0.0};
  gainOffsetCoefs[0][1] = {0.25, -3.5};
  gainOffsetCoefs[1][0] = {-0.0125, 12.3456};
  gainOffsetCoefs[1][1] = {0.0, -100.0};
  for (int v = 0; v < 256; ++v) {
    histMatchLut[0][0][v] = v;
    histMatchLut[0][1][v] = 255 - v;
    histMatchLut[1][0][v] = v / 100;
    histMatchLut[1][1][v] = 0;
  }
  TempDir dir;
  DumpCorrectionTables(dir / "P.rct.txt");
  const std::vector<std::string> lines = LinesOf(ReadFileBytes(dir / "P.rct.txt"));
  // Two title lines, two column heads, two gain-offset rows and 256 table rows make 262.
  ASSERT_EQ(lines.size(), 262u);
  EXPECT_EQ(lines[0], "Gain / Offset");
  EXPECT_EQ(lines[1], " 1even  1odd   2even  2odd  ");
  // The gain row shows 1 + gain with three decimals, e.g. -0.0125 gives 0.988.
  EXPECT_EQ(lines[2], "  1.000  1.250  0.988  1.000");
  // -100.000 runs past the column width.
  EXPECT_EQ(lines[3], "  0.000 -3.500 12.346 -100.000");
  EXPECT_EQ(lines[4], "By Histogram Matching");
  EXPECT_EQ(lines[5], " 1ev 1od 2ev 2od");
  // Each table row shows value v of every column, four characters per entry.
  EXPECT_EQ(lines[6], "   0 255   0   0");
  EXPECT_EQ(lines[6 + 100], " 100 155   1   0");
  EXPECT_EQ(lines[6 + 255], " 255   0   2   0");
}

TEST(DumpTest, NoImageFileLeavesTheLinesEmpty) {
  imageFileCount = 0;
  TempDir dir;
  DumpCorrectionTables(dir / "P.rct.txt");
  const std::vector<std::string> lines = LinesOf(ReadFileBytes(dir / "P.rct.txt"));
  // The titles and their 262 lines remain, with every column line empty.
  ASSERT_EQ(lines.size(), 262u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = i == 0 ? "Gain / Offset" : i == 4 ? "By Histogram Matching" : "";
    EXPECT_EQ(lines[i], expected) << i;
  }
}

TEST(DumpTest, ReportsAFileThatCannotBeOpened) {
  TempDir dir;
  const std::string name = dir / "missing/P.rct.txt";
  EXPECT_EQ(FatalReportOf([&] { DumpCorrectionTables(name); }),
            FileReport("Cannot open", name, 255));
}
