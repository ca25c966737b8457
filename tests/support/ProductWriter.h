// Writes VESKA products of any shape, sound or broken, for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A file pointer record of the volume directory.
struct FilePointer {
  char ccdChar;
  std::string fileClass = "IMAGERY";
};

struct LineDummies {
  int32_t left;
  int32_t right;
};

// A product: the volume directory and one image file for each IMAGERY file pointer. Image file
// k is the k-th IMAGERY pointer. Bytes that the system does not examine hold a pattern, so that
// a test sees whether they are carried through.
struct Product {
  // One IMAGERY pointer for each character of ccdChars, in order.
  explicit Product(const std::string& ccdChars = "1");

  std::string identifier = "TEST-O1B1___N";
  std::vector<FilePointer> pointers;
  bool textRecord = true;  // the record that ends the list of pointers
  int32_t recordLength = 600;
  int32_t lineCount = 12;
  int32_t pixelsPerLine = 200;
  int32_t leftDummy = 0;
  int32_t rightDummy = 0;
  // When set, the dummy counts of line y of image file k (else leftDummy and rightDummy).
  std::function<LineDummies(int k, int y)> lineDummies;
  // Pixel x of line y of image file k, x counted with the dummy pixels.
  std::function<uint8_t(int k, int x, int y)> pixel;
  // Sequence number of record r of image file k (0 the descriptor); else r + 1.
  std::function<uint32_t(int k, int r)> sequenceNumber;

  int ImageFileCount() const;
  std::string VolumePath(const std::string& dir) const;
  std::string ImagePath(const std::string& dir, int k) const;
  std::string VolumeBytes() const;
  std::string ImageBytes(int k) const;
  // Writes the volume directory and the image files into dir, which must exist.
  void Write(const std::string& dir) const;
};

// Byte offsets of record fields (from the start of a record).
inline constexpr int32_t lineCountOffset = 180;
inline constexpr int32_t pixelsPerLineOffset = 248;
inline constexpr int32_t textOffset = 464;
inline constexpr int32_t pixelOffset = 34;
inline constexpr int32_t volumeRecordSize = 360;

std::string BigEndian32(uint32_t value);
// A decimal number right-aligned in width characters, as the descriptor holds its counts.
std::string NumberField(int32_t value, int width);
// Overwrites bytes of a file from offset on.
void PatchBytes(const std::string& path, int64_t offset, const std::string& bytes);
void AppendBytes(const std::string& path, const std::string& bytes);
void TruncateFile(const std::string& path, int64_t size);

// LoadProduct keeps the volume-directory path of its first call, so the in-process tests of one
// test binary write their products into one directory under one identifier.
const std::string& SharedProductDir();
// Empties SharedProductDir() and writes the product there under the shared identifier, which
// it sets in product.
void WriteSharedProduct(Product& product);
// LoadProduct on the product in SharedProductDir().
void LoadSharedProduct();
// Closes the image files that LoadProduct left open.
void CloseImageFiles();
