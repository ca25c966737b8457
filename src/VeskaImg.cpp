/*
 * Reads a product's volume directory and image files, then derives corrections per file and byte
 * parity from their histograms. LoadProduct makes an entry for each directory record marked
 * IMAGERY and opens that image file. From its descriptor and its first and last line records it
 * sets recordLength, lineCount and pixelsPerLine, taken from file 0 and checked against the
 * others, plus each entry's valid byte range. BuildCorrectionTables, which must follow
 * LoadProduct, reads every line, chains each file to the one before through facing edge strips,
 * matches odd bytes to even ones, and fills the delta, lookup and gain-offset tables.
 * DumpCorrectionTables writes those tables as text.
 */
#include "VeskaImg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ImageFileEntry imageFiles[maxImageFiles];
int32_t imageFileCount = 0;
int32_t recordLength = 0;
int32_t lineCount = 0;
int32_t pixelsPerLine = 0;

double histMatchDelta[maxImageFiles][2][256];
int32_t histMatchLut[maxImageFiles][2][256];
double gainOffsetDelta[maxImageFiles][2][256];
GainOffset gainOffsetCoefs[maxImageFiles][2];

namespace {

// Every volume directory record is read at this length, and its length field must equal it.
constexpr int32_t volumeRecordLength = 360;
constexpr int32_t imageFileBufferSize = 131072;
// The descriptor must hold its line and pixel counts and the longest enhancement text.
constexpr int32_t minRecordLength = enhancementTextOffset + maxEnhancementTextLength;
// Cap on (lineCount + 1) * recordLength, so that every seek offset into an image file fits in 32
// bits.
constexpr int32_t largestImageSize = 2147483647;
constexpr int32_t matchMinCount = 20000;
// Width in bytes of the strips at each end of a line; their histograms tie neighbouring image
// files together.
constexpr int32_t edgeColumns = 32;

// Holds one record at a time for the header checks; recordLength is checked against MaxRecLen
// before a whole record is read into it.
unsigned char recordBuffer[MaxRecLen];

struct DummyCounts {
  int32_t left;
  int32_t right;
};

// Sets counter from the first image file; a later image file must agree with it.
void SetOrCheckCounter(int32_t& counter, int32_t value, int32_t i, const char* message,
                       int32_t srcLine) {
  if (i == 0) {
    counter = value;
  } else if (value != counter) {
    FatalError(srcVeskaImg, srcLine, message);
  }
}

[[noreturn]] void ReportShortRecord(const std::string& path, int32_t srcLine) {
  FatalError(srcVeskaImg, srcLine, "Record length is too short in ", path);
}

// Reads the volume directory and lists its IMAGERY file pointers in imageFiles.
void ReadVolumeDirectory(const std::string& volumePath) {
  const FileHandle volume = FileOpen(volumePath, "rb", 0, srcVeskaImg, 84);
  FileRead(recordBuffer, volumeRecordLength, volume, srcVeskaImg, 86);
  CheckRecordHeader(recordBuffer, 192, 192, 18, 18, volumeRecordLength, volumePath, srcVeskaImg,
                    87);
  imageFileCount = 0;
  for (;;) {
    FileRead(recordBuffer, volumeRecordLength, volume, srcVeskaImg, 91);
    // A record of types 18, 63, 18, 18 ends the list; any other record must pass the header check
    // at this length, or the run ends.
    if (RecordTypesEqual(recordBuffer, 18, 63, 18, 18)) break;
    CheckRecordHeader(recordBuffer, 219, 192, 18, 18, volumeRecordLength, volumePath, srcVeskaImg,
                      93);
    // Only records whose bytes from 36 on read IMAGERY become entries; the rest are skipped.
    if (std::memcmp(recordBuffer + 36, "IMAGERY", 7) != 0) continue;
    if (imageFileCount == maxImageFiles) {
      FatalError(srcVeskaImg, 99, "More than ", maxImageFiles, " image files are listed in ",
                 volumePath);
    }
    ImageFileEntry& entry = imageFiles[imageFileCount++];
    // The character at byte 35 becomes ccdChar, a one-letter string that LoadImageFile puts into
    // the file name; ccd is its atoi value.
    entry.ccdChar[0] = static_cast<char>(recordBuffer[35]);
    entry.ccdChar[1] = '\0';
    entry.ccd = std::atoi(entry.ccdChar);
  }
  FileClose(volume, srcVeskaImg, 103);
}

// Reads the image file descriptor of entry i and sets or checks the product counters.
void ReadDescriptor(int32_t i, const ImageFileEntry& entry) {
  // The first 180 bytes already hold the record length at byte 8. The descriptor is read again
  // whole once that length is known to fit recordBuffer.
  FileRead(recordBuffer, 180, entry.file, srcVeskaImg, 112);
  SetOrCheckCounter(recordLength, ReadBE32(recordBuffer + 8), i,
                    "Record length of image files are not same", 115);
  if (recordLength > MaxRecLen) FatalError(srcVeskaImg, 116, "MaxRecLen is too small");
  // A negative length would read past the record buffer.
  if (recordLength < 0) ReportShortRecord(entry.path, 117);
  // Rewinding lets the whole descriptor be read and leaves the file at the first line record,
  // which LoadImageFile reads next.
  FileSeek(entry.file, 0, SEEK_SET, srcVeskaImg, 118);
  FileRead(recordBuffer, recordLength, entry.file, srcVeskaImg, 119);
  CheckRecordTypes(recordBuffer, 63, 192, 18, 18, entry.path, srcVeskaImg, 120);
  if (recordLength < minRecordLength) ReportShortRecord(entry.path, 121);
  const char* descriptor = reinterpret_cast<const char*>(recordBuffer);
  // The line count is the 6 characters at byte 180 and the pixel count the 8 at byte 248, both
  // fixed-width text.
  SetOrCheckCounter(lineCount, FixedWidthAtoi(descriptor + 180, 6), i,
                    "Lines of image files are not same", 124);
  SetOrCheckCounter(pixelsPerLine, FixedWidthAtoi(descriptor + 248, 8), i,
                    "Pixels of image files are not same", 128);
}

// Reads the next record of the image file as a line record and returns its dummy counts.
DummyCounts ReadLineDummies(const ImageFileEntry& entry, int32_t readLine, int32_t checkLine) {
  FileRead(recordBuffer, recordLength, entry.file, srcVeskaImg, readLine);
  CheckRecordHeader(recordBuffer, 237, 237, 146, 18, recordLength, entry.path, srcVeskaImg,
                    checkLine);
  return {ReadBE32(recordBuffer + 26), ReadBE32(recordBuffer + 30)};
}

void LoadImageFile(int32_t i, const std::string& directory, const std::string& identifier) {
  ImageFileEntry& entry = imageFiles[i];
  entry.path = directory + pathSeparator + "IMG-0" + entry.ccdChar + "-" + identifier;
  entry.file = FileOpen(entry.path, "rb", imageFileBufferSize, srcVeskaImg, 110);
  ReadDescriptor(i, entry);
  const DummyCounts first = ReadLineDummies(entry, 132, 133);
  // The descriptor and the line records are handled whole, with 32-bit offsets.
  if ((static_cast<int64_t>(lineCount) + 1) * recordLength > largestImageSize) {
    FatalError(srcVeskaImg, 136, "Image size exceeds ", largestImageSize, " bytes in ", entry.path);
  }
  // Record 0 is the descriptor and line y is record y + 1, so the last line starts at lineCount *
  // recordLength: for 3 lines of 1000 bytes, at 3000.
  FileSeek(entry.file, lineCount * recordLength, SEEK_SET, srcVeskaImg, 137);
  const DummyCounts last = ReadLineDummies(entry, 138, 139);
  // Taking the smaller count of the two lines keeps any pixel that either line counts as valid.
  entry.leftDummy = std::min(first.left, last.left);
  entry.rightDummy = std::min(first.right, last.right);
  if (linePrefixLength + pixelsPerLine > recordLength) {
    FatalError(srcVeskaImg, 141, "Pixels of a line exceed the record length in ", entry.path);
  }
  if (entry.leftDummy < 0 || entry.rightDummy < 0 ||
      static_cast<int64_t>(entry.leftDummy) + entry.rightDummy > pixelsPerLine) {
    FatalError(srcVeskaImg, 142, "Dummy pixels exceed the pixels of a line in ", entry.path);
  }
  // With leftDummy 4, rightDummy 6 and 100 pixels per line, firstByte is linePrefixLength + 4,
  // validPixels 90 and lastByte linePrefixLength + 93.
  entry.firstByte = entry.leftDummy + linePrefixLength;
  entry.validPixels = pixelsPerLine - entry.leftDummy - entry.rightDummy;
  entry.lastByte = entry.firstByte + entry.validPixels - 1;
}

}  // namespace

// Bytes run most significant first. A value with the top bit set comes back negative, which the
// callers' checks for negative lengths and dummy counts reject.
int32_t ReadBE32(const unsigned char* bytes) {
  const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return static_cast<int32_t>(value);
}

bool RecordTypesEqual(const unsigned char* record, int code1, int code2, int code3, int code4) {
  return record[4] == code1 && record[5] == code2 && record[6] == code3 && record[7] == code4;
}

void CheckRecordTypes(const unsigned char* record, int code1, int code2, int code3, int code4,
                      const std::string& fileName, const char* srcFile, int32_t srcLine) {
  if (!RecordTypesEqual(record, code1, code2, code3, code4)) {
    FatalError(srcFile, srcLine, "record type is incorrect in", " ", fileName);
  }
}

void CheckRecordHeader(const unsigned char* record, int code1, int code2, int code3, int code4,
                       int32_t expectedLength, const std::string& fileName, const char* srcFile,
                       int32_t srcLine) {
  CheckRecordTypes(record, code1, code2, code3, code4, fileName, srcFile, srcLine);
  if (ReadBE32(record + 8) != expectedLength) {
    FatalError(srcFile, srcLine, "Record length is incorrect in ", " ", fileName);
  }
}

void LoadProduct(const std::string& directory, const std::string& identifier) {
  static const std::string volumePath = directory + pathSeparator + "VOL-" + identifier;
  // ReadVolumeDirectory must run first, since it fills the entries whose ccdChar names each file.
  // File 0 then sets the counters that later files are checked against.
  ReadVolumeDirectory(volumePath);
  for (int32_t i = 0; i < imageFileCount; ++i) LoadImageFile(i, directory, identifier);
}

// ---------------------------------------------------------------------------------------------
// Histograms, the gain-offset model and histogram matching

void CompleteHistogram(Histogram& h) {
  int32_t running = 0;
  for (int v = 0; v < 256; ++v) {
    running += h.count[v];
    h.cdf[v] = running;
  }
  h.total = running;
  h.mean = 0.0;
  h.sd = 0.0;
  // Without pixels every cdf stays 0, and the mean and sd are 0.
  if (h.total == 0) return;
  double s1 = 0.0;
  double s2 = 0.0;
  for (int v = 0; v < 256; ++v) {
    h.cdf[v] = h.cdf[v] / h.total;
    s1 = s1 + static_cast<double>(v) * h.count[v];
    s2 = s2 + static_cast<double>(v * v) * h.count[v];
  }
  h.mean = s1 / h.total;
  // This is the population deviation: counts of 2 at value 10 and 2 at 20 give mean 15, s2 / total
  // 250 and sd sqrt(250 - 225) = 5.
  h.sd = std::sqrt(s2 / h.total - h.mean * h.mean);
}

// gain is stored as the excess over 1, so v maps to (1 + gain) v + offset. With a of mean 100, sd
// 10 and b of mean 110, sd 20, gain is 1 and offset -90, and 100 maps to 110.
GainOffset GainOffsetFromStats(const Histogram& a, const Histogram& b) {
  // Finite pairs for degenerate statistics: no pixels gives the identity, and a source of one
  // value can only be moved, not scaled.
  if (a.total == 0 || b.total == 0) return {0.0, 0.0};
  if (a.sd == 0.0) return {0.0, b.mean - a.mean};
  const double gain = b.sd / a.sd - 1.0;
  // Moves the source's mean onto the reference's.
  return {gain, b.mean - (1.0 + gain) * a.mean};
}

// first is applied, then second: (1 + g2)((1 + g1) v + o1) + o2.
GainOffset ComposeGainOffset(const GainOffset& first, const GainOffset& second) {
  return {(1.0 + second.gain) * (1.0 + first.gain) - 1.0,
          (1.0 + second.gain) * first.offset + second.offset};
}

namespace {

// The move of value i to the value with the same cumulative fraction in the reference.
double RawCorrection(int i, const Histogram& source, const Histogram& reference) {
  // With a source cdf of 0.5 at i = 50 and reference cdf values of 0.4 at 59 and 0.6 at 60, j is
  // 60, t is 59.5 and the move is 9.5. The divisor stays positive because reference cdf[j - 1]
  // lies below c.
  const double c = source.cdf[i];
  if (c <= reference.cdf[0]) return 0.0;
  for (int j = 1; j < 256; ++j) {
    if (reference.cdf[j] >= c) {
      const double t =
          (j - 1) + (c - reference.cdf[j - 1]) / (reference.cdf[j] - reference.cdf[j - 1]);
      return t - i;
    }
  }
  return 0.0;
}

int32_t ClampToPixel(int32_t v) {
  return std::min(std::max(v, 0), 255);
}

}  // namespace

DeltaTable MatchHistograms(const Histogram& source, const Histogram& reference, int32_t minCount) {
  double raw[256];
  for (int i = 0; i < 256; ++i) raw[i] = RawCorrection(i, source, reference);
  DeltaTable result;
  for (int i = 0; i < 256; ++i) {
    // A window that widens until it rests on minCount counts; the sums are not reset, so the
    // counts are weighted by their distance from i.
    int32_t n = 0;
    double s = 0.0;
    // With 15000 counts at i and 5000 at each neighbour, pass 0 stops at 15000 and pass 1 reaches
    // 40000. delta is then (30000 raw[i] + 5000 raw[i - 1] + 5000 raw[i + 1]) / 40000.
    for (int w = 0; w < 256; ++w) {
      const int hi = std::min(i + w, 255);
      for (int l = std::max(i - w, 0); l <= hi; ++l) {
        n += source.count[l];
        s = s + source.count[l] * raw[l];
      }
      if (n >= minCount) break;
    }
    // The run ends when even the pass over all 256 values leaves fewer than minCount accumulated
    // counts, as happens with an empty histogram.
    if (n < minCount) FatalError(srcVeskaImg, 314, "Internal error.");
    result.delta[i] = s / n;
  }
  return result;
}

DeltaTable ComposeDeltaTables(const DeltaTable& first, const DeltaTable& second) {
  DeltaTable result;
  for (int i = 0; i < 256; ++i) {
    // The second table is looked up at the value i lands on after rounding and clamping. With a
    // first delta of 3.4 at 100, the result is 3.4 plus second's delta at 103.
    const int32_t moved = ClampToPixel(NearestInt(i + first.delta[i]));
    result.delta[i] = first.delta[i] + second.delta[moved];
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Correction-table builder

namespace {

struct ImageHistograms {
  // The index is the parity of the byte offset within the line record, not of the pixel's place
  // among the valid pixels.
  Histogram columnHist[2];
  Histogram leftEdgeHist;
  Histogram rightEdgeHist;
  // The column counts while the lines are read, of each parity in two halves taken in turn, so
  // that neighbouring pixels of equal value do not wait on each other's increment.
  int32_t columnCounts[2][2][256];
};

// Adds the valid pixels of one line record, but the first, to the histograms.
void CountPixels(const unsigned char* lineBuffer, int32_t first, int32_t last, Histogram& h) {
  for (int32_t j = first; j <= last; ++j) ++h.count[lineBuffer[j]];
}

// The first valid pixel of a line goes into no histogram.
void AddLine(const unsigned char* lineBuffer, const ImageFileEntry& entry, ImageHistograms& h) {
  const int32_t first = entry.firstByte + 1;
  const int32_t last = entry.lastByte;
  // firstParity counts bytes of first's parity. The unrolled loop takes four bytes per pass,
  // alternating parities and halves.
  int32_t(&firstParity)[2][256] = h.columnCounts[first % 2];
  int32_t(&otherParity)[2][256] = h.columnCounts[(first + 1) % 2];
  int32_t j = first;
  for (; j + 3 <= last; j += 4) {
    ++firstParity[0][lineBuffer[j]];
    ++otherParity[0][lineBuffer[j + 1]];
    ++firstParity[1][lineBuffer[j + 2]];
    ++otherParity[1][lineBuffer[j + 3]];
  }
  for (; j <= last; ++j) ++h.columnCounts[j % 2][0][lineBuffer[j]];
  // The left strip runs from the second valid byte to the 32nd, and the right strip covers the
  // last 32 valid bytes. With fewer than 64 valid bytes the two strips overlap.
  CountPixels(lineBuffer, first, std::min(last, entry.firstByte + edgeColumns - 1), h.leftEdgeHist);
  CountPixels(lineBuffer, std::max(first, last - edgeColumns + 1), last, h.rightEdgeHist);
}

void CollectHistograms(const ImageFileEntry& entry, ImageHistograms& h) {
  unsigned char lineBuffer[MaxRecLen];
  // The descriptor, record 0, is skipped, and the lineCount line records are read in order.
  FileSeek(entry.file, recordLength, SEEK_SET, srcVeskaImg, 165);
  for (int32_t y = 0; y < lineCount; ++y) {
    FileRead(lineBuffer, recordLength, entry.file, srcVeskaImg, 168);
    AddLine(lineBuffer, entry, h);
  }
  for (int p = 0; p < 2; ++p) {
    for (int v = 0; v < 256; ++v) {
      h.columnHist[p].count[v] = h.columnCounts[p][0][v] + h.columnCounts[p][1][v];
    }
  }
  CompleteHistogram(h.columnHist[0]);
  CompleteHistogram(h.columnHist[1]);
  CompleteHistogram(h.leftEdgeHist);
  CompleteHistogram(h.rightEdgeHist);
}

DeltaTable Halved(DeltaTable table) {
  // Halving splits the even-odd move: parity 1 moves half way towards parity 0, and parity 0 moves
  // the same amount the other way.
  for (double& d : table.delta) d *= 0.5;
  return table;
}

void BuildHistogramMatchingTables(const ImageHistograms* hist) {
  DeltaTable evenOddDelta[maxImageFiles];
  DeltaTable chainDelta[maxImageFiles];
  for (int32_t k = 0; k < imageFileCount; ++k) {
    evenOddDelta[k] =
        Halved(MatchHistograms(hist[k].columnHist[1], hist[k].columnHist[0], matchMinCount));
    if (k == 0) {
      chainDelta[0] = DeltaTable{};
    } else {
      const DeltaTable edgeDelta =
          MatchHistograms(hist[k].leftEdgeHist, hist[k - 1].rightEdgeHist, matchMinCount);
      // The edge table moves file k's left strip onto file k - 1's right strip. Composing it with
      // file k - 1's chain carries file k onto file 0's levels.
      chainDelta[k] = ComposeDeltaTables(edgeDelta, chainDelta[k - 1]);
    }
    for (int v = 0; v < 256; ++v) {
      // The tables are added value by value. For file 0, parity 0 gets zero and parity 1 the whole
      // move onto parity 0, and file 0's half move is added to every file.
      histMatchDelta[k][0][v] =
          (chainDelta[k].delta[v] - evenOddDelta[k].delta[v]) + evenOddDelta[0].delta[v];
      histMatchDelta[k][1][v] =
          (chainDelta[k].delta[v] + evenOddDelta[k].delta[v]) + evenOddDelta[0].delta[v];
    }
    for (int p = 0; p < 2; ++p) {
      for (int v = 0; v < 256; ++v) {
        // The value is rounded by NearestInt and clamped, so a delta of 7.6 at 250 yields 255.
        histMatchLut[k][p][v] = ClampToPixel(NearestInt(v + histMatchDelta[k][p][v]));
      }
    }
  }
}

// (chain ∓ evenOdd) + firstEvenOdd, gains and offsets term by term.
GainOffset ParityCoefs(const GainOffset& chain, const GainOffset& evenOdd,
                       const GainOffset& firstEvenOdd, double sign) {
  return {(chain.gain + sign * evenOdd.gain) + firstEvenOdd.gain,
          (chain.offset + sign * evenOdd.offset) + firstEvenOdd.offset};
}

// This builds the same chain and parity split as the histogram tables, in the linear model.
// Halving both gain and offset halves the move, since the move is gain * v + offset.
void BuildGainOffsetTables(const ImageHistograms* hist) {
  GainOffset evenOddCoefs[maxImageFiles];
  GainOffset chainCoefs[maxImageFiles];
  for (int32_t k = 0; k < imageFileCount; ++k) {
    const GainOffset evenOdd = GainOffsetFromStats(hist[k].columnHist[1], hist[k].columnHist[0]);
    evenOddCoefs[k] = {evenOdd.gain * 0.5, evenOdd.offset * 0.5};
    if (k == 0) {
      chainCoefs[0] = {0.0, 0.0};
    } else {
      const GainOffset edgeCoefs =
          GainOffsetFromStats(hist[k].leftEdgeHist, hist[k - 1].rightEdgeHist);
      chainCoefs[k] = ComposeGainOffset(edgeCoefs, chainCoefs[k - 1]);
    }
    gainOffsetCoefs[k][0] = ParityCoefs(chainCoefs[k], evenOddCoefs[k], evenOddCoefs[0], -1.0);
    gainOffsetCoefs[k][1] = ParityCoefs(chainCoefs[k], evenOddCoefs[k], evenOddCoefs[0], 1.0);
    for (int p = 0; p < 2; ++p) {
      const GainOffset& c = gainOffsetCoefs[k][p];
      for (int v = 0; v < 256; ++v) {
        gainOffsetDelta[k][p][v] = ((1.0 + c.gain) * v + c.offset) - v;
      }
    }
  }
}

}  // namespace

void BuildCorrectionTables() {
  ImageHistograms hist[maxImageFiles] = {};
  // All files are read before any table is built, because file k's tables use file k - 1's edge
  // histogram and file 0's parity histograms.
  for (int32_t k = 0; k < imageFileCount; ++k) CollectHistograms(imageFiles[k], hist[k]);
  BuildHistogramMatchingTables(hist);
  BuildGainOffsetTables(hist);
}

// ---------------------------------------------------------------------------------------------
// Correction-table dump

void DumpCorrectionTables(const std::string& fileName) {
  // Gains are written as the factor 1 + gain. Each value v then gets a line holding both parity
  // entries of every file's lookup table, even first.
  const FileHandle dump = FileOpen(fileName, "wt", 0, srcVeskaImg, 255);
  FILE* out = dump.stream;
  std::fputs("Gain / Offset\n", out);
  for (int32_t k = 0; k < imageFileCount; ++k) {
    std::fprintf(out, " %deven  %dodd  ", imageFiles[k].ccd, imageFiles[k].ccd);
  }
  std::fputs("\n", out);
  for (int32_t k = 0; k < imageFileCount; ++k) {
    std::fprintf(out, " %6.3f %6.3f", 1.0 + gainOffsetCoefs[k][0].gain,
                 1.0 + gainOffsetCoefs[k][1].gain);
  }
  std::fputs("\n", out);
  for (int32_t k = 0; k < imageFileCount; ++k) {
    std::fprintf(out, " %6.3f %6.3f", gainOffsetCoefs[k][0].offset, gainOffsetCoefs[k][1].offset);
  }
  std::fputs("\n", out);
  std::fputs("By Histogram Matching\n", out);
  for (int32_t k = 0; k < imageFileCount; ++k) {
    std::fprintf(out, " %dev %dod", imageFiles[k].ccd, imageFiles[k].ccd);
  }
  std::fputs("\n", out);
  for (int v = 0; v < 256; ++v) {
    for (int32_t k = 0; k < imageFileCount; ++k) {
      std::fprintf(out, " %3d %3d", histMatchLut[k][0][v], histMatchLut[k][1][v]);
    }
    std::fputs("\n", out);
  }
  FileClose(dump, srcVeskaImg, 271);
}
