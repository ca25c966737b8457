// VESKA product reader, radiometric correction tables and their dump.
#pragma once

#include <cstdint>
#include <string>

#include "Etc.h"

inline constexpr int32_t MaxRecLen = 10000;
// Sizes imageFiles and the first index of every per-file correction table below, so at most 8
// image files can be held at once.
inline constexpr int32_t maxImageFiles = 8;
// Byte offset of the first pixel of a line record (record header and line prefix before it).
inline constexpr int32_t linePrefixLength = 34;
// Where the enhancement text goes in the image file descriptor, and its longest length.
inline constexpr int32_t enhancementTextOffset = 464;
// With the offset of 464, a text of the longest length fills bytes 464 through 584 of the
// descriptor.
inline constexpr int32_t maxEnhancementTextLength = 121;

struct ImageFileEntry {
  char ccdChar[2] = {0, 0};
  int32_t ccd = 0;
  std::string path;
  FileHandle file;
  int32_t leftDummy = 0;
  int32_t rightDummy = 0;
  int32_t firstByte = 0;
  int32_t lastByte = 0;
  int32_t validPixels = 0;
};

extern ImageFileEntry imageFiles[maxImageFiles];
extern int32_t imageFileCount;
extern int32_t recordLength;
extern int32_t lineCount;
extern int32_t pixelsPerLine;

int32_t ReadBE32(const unsigned char* bytes);
bool RecordTypesEqual(const unsigned char* record, int code1, int code2, int code3, int code4);
void CheckRecordTypes(const unsigned char* record, int code1, int code2, int code3, int code4,
                      const std::string& fileName, const char* srcFile, int32_t srcLine);
void CheckRecordHeader(const unsigned char* record, int code1, int code2, int code3, int code4,
                       int32_t expectedLength, const std::string& fileName, const char* srcFile,
                       int32_t srcLine);
void LoadProduct(const std::string& directory, const std::string& identifier);

struct Histogram {
  // One bin per 8-bit pixel level, 0 through 255; cdf runs over the same levels.
  int32_t count[256];
  double cdf[256];
  int32_t total;
  double mean;
  double sd;
};

// y = (1 + gain) * x + offset
struct GainOffset {
  double gain;
  double offset;
};

struct DeltaTable {
  // One entry for each 8-bit input level, 0 through 255.
  double delta[256];
};

void CompleteHistogram(Histogram& h);
GainOffset GainOffsetFromStats(const Histogram& a, const Histogram& b);
GainOffset ComposeGainOffset(const GainOffset& first, const GainOffset& second);
DeltaTable MatchHistograms(const Histogram& source, const Histogram& reference, int32_t minCount);
DeltaTable ComposeDeltaTables(const DeltaTable& first, const DeltaTable& second);

// Each table is indexed by image file, then by one of two sets, then by 8-bit input level; the lut
// holds integers where the others hold doubles.
extern double histMatchDelta[maxImageFiles][2][256];
extern int32_t histMatchLut[maxImageFiles][2][256];
extern double gainOffsetDelta[maxImageFiles][2][256];
extern GainOffset gainOffsetCoefs[maxImageFiles][2];

void BuildCorrectionTables();
void DumpCorrectionTables(const std::string& fileName);
