/*
 * Builds the bytes of a VESKA volume directory and its image files from a Product description.
 * Each record starts as a seeded byte pattern, then gets a 12-byte header (sequence number, four
 * type codes, record length) and the fields the reader examines. Write turns these strings into
 * files, and the free helpers patch, extend or truncate existing files. The shared-product
 * functions keep one directory and one identifier for LoadProduct, and they close the image files
 * LoadProduct left open before emptying that directory.
 */
#include "ProductWriter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "TestUtil.h"
#include "VeskaImg.h"

namespace {

const std::string imageryClass = "IMAGERY";
const std::string sharedIdentifier = "SHARED";

bool IsImagery(const FilePointer& pointer) {
  // This is a prefix match on the first seven characters, so any class that begins with "IMAGERY"
  // counts and "LEADER " does not.
  return pointer.fileClass.compare(0, imageryClass.size(), imageryClass) == 0;
}

// A record of the given length whose bytes hold a pattern of seed.
std::string PatternedRecord(int32_t length, int seed) {
  std::string record(static_cast<size_t>(length), '\0');
  for (int32_t i = 0; i < length; ++i) {
    // The & 0xFF keeps each value a byte. For example, seed 0 gives 5, 12, 19, ... and seed 1
    // starts at 18, so records with different seeds differ.
    record[i] = static_cast<char>((i * 7 + seed * 13 + 5) & 0xFF);
  }
  return record;
}

void Put(std::string& record, int32_t offset, const std::string& bytes) {
  // Overwrites bytes.size() bytes from offset. A write that runs past the end grows the record
  // instead of failing.
  record.replace(static_cast<size_t>(offset), bytes.size(), bytes);
}

// Bytes 0..3 hold the sequence number, 4..7 the type codes, and 8..11 the record's current size,
// so a record's length field always follows its string size.
void PutHeader(std::string& record, uint32_t sequence, const unsigned char (&codes)[4]) {
  Put(record, 0, BigEndian32(sequence));
  Put(record, 4, std::string(reinterpret_cast<const char*>(codes), 4));
  Put(record, 8, BigEndian32(static_cast<uint32_t>(record.size())));
}

const unsigned char volumeDescriptorCodes[4] = {192, 192, 18, 18};
const unsigned char filePointerCodes[4] = {219, 192, 18, 18};
const unsigned char textRecordCodes[4] = {18, 63, 18, 18};
const unsigned char descriptorCodes[4] = {63, 192, 18, 18};
const unsigned char lineRecordCodes[4] = {237, 237, 146, 18};

}  // namespace

Product::Product(const std::string& ccdChars) {
  for (const char c : ccdChars) pointers.push_back({c});
  // The default pixel is x * 37 + y * 101 + k * 59 truncated to 8 bits. For example, k 0, x 1, y 1
  // gives 138.
  pixel = [](int k, int x, int y) { return static_cast<uint8_t>(x * 37 + y * 101 + k * 59); };
}

int Product::ImageFileCount() const {
  int count = 0;
  for (const FilePointer& pointer : pointers) count += IsImagery(pointer) ? 1 : 0;
  return count;
}

std::string Product::VolumePath(const std::string& dir) const {
  return dir + "/VOL-" + identifier;
}

std::string Product::ImagePath(const std::string& dir, int k) const {
  for (const FilePointer& pointer : pointers) {
    // k counts down over IMAGERY pointers only, so other pointers are skipped. The file is named
    // by that pointer's CCD character.
    if (IsImagery(pointer) && k-- == 0) {
      return dir + "/IMG-0" + std::string(1, pointer.ccdChar) + "-" + identifier;
    }
  }
  // Reached when k is negative or not below ImageFileCount.
  throw std::out_of_range("no such image file");
}

std::string Product::VolumeBytes() const {
  std::string record = PatternedRecord(volumeRecordSize, 0);
  PutHeader(record, 1, volumeDescriptorCodes);
  std::string bytes = record;
  // The descriptor is record 1. Every pointer, of any class, takes the next sequence number, and
  // the text record takes the number after the last pointer. Every record is 360 bytes, with the
  // CCD character at byte 35 and the class from byte 36.
  uint32_t sequence = 2;
  for (const FilePointer& pointer : pointers) {
    record = PatternedRecord(volumeRecordSize, static_cast<int>(sequence));
    PutHeader(record, sequence++, filePointerCodes);
    Put(record, 35, std::string(1, pointer.ccdChar));
    Put(record, 36, pointer.fileClass);
    bytes += record;
  }
  if (textRecord) {
    record = PatternedRecord(volumeRecordSize, static_cast<int>(sequence));
    PutHeader(record, sequence, textRecordCodes);
    bytes += record;
  }
  return bytes;
}

std::string Product::ImageBytes(int k) const {
  const auto sequenceOf = [&](int r) {
    return sequenceNumber ? sequenceNumber(k, r) : static_cast<uint32_t>(r + 1);
  };
  // The descriptor is seeded with k * 1000 and line y with k * 1000 + y + 1, so records within a
  // file differ while y stays below 999.
  std::string record = PatternedRecord(recordLength, k * 1000);
  PutHeader(record, sequenceOf(0), descriptorCodes);
  Put(record, lineCountOffset, NumberField(lineCount, 6));
  Put(record, pixelsPerLineOffset, NumberField(pixelsPerLine, 8));
  std::string bytes = record;
  for (int y = 0; y < lineCount; ++y) {
    record = PatternedRecord(recordLength, k * 1000 + y + 1);
    PutHeader(record, sequenceOf(y + 1), lineRecordCodes);
    const LineDummies dummies =
        lineDummies ? lineDummies(k, y) : LineDummies{leftDummy, rightDummy};
    // Dummy counts are written big-endian at bytes 26 and 30. The cast stores a negative count in
    // two's complement, so -1 becomes four 0xFF bytes.
    Put(record, 26, BigEndian32(static_cast<uint32_t>(dummies.left)));
    Put(record, 30, BigEndian32(static_cast<uint32_t>(dummies.right)));
    // Pixels stop at the record's end. With 600-byte records, at most 566 pixels fit after
    // pixelOffset 34.
    for (int x = 0; x < pixelsPerLine && pixelOffset + x < recordLength; ++x) {
      record[pixelOffset + x] = static_cast<char>(pixel(k, x, y));
    }
    bytes += record;
  }
  return bytes;
}

void Product::Write(const std::string& dir) const {
  WriteFileBytes(VolumePath(dir), VolumeBytes());
  // Only IMAGERY pointers get an image file.
  for (int k = 0; k < ImageFileCount(); ++k) WriteFileBytes(ImagePath(dir, k), ImageBytes(k));
}

std::string NumberField(int32_t value, int width) {
  char text[32];
  // A value wider than width is not cut. For example, 1234567 in width 6 gives seven characters.
  std::snprintf(text, sizeof text, "%*d", width, value);
  return text;
}

std::string BigEndian32(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  return std::string(bytes, 4);
}

void PatchBytes(const std::string& path, int64_t offset, const std::string& bytes) {
  // Opening with both in and out keeps the existing contents. A file that does not exist fails to
  // open, and the check below reports that.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot patch " + path);
}

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot append to " + path);
}

void TruncateFile(const std::string& path, int64_t size) {
  // resize_file cuts the file, or extends it with zero bytes.
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

const std::string& SharedProductDir() {
  static const TempDir dir;
  return dir.Path();
}

void WriteSharedProduct(Product& product) {
  // Closing first means no stream stays open on a file that is about to be removed, and each entry
  // is reset to null before the next LoadProduct.
  CloseImageFiles();
  // Only the entries are removed, because LoadProduct keeps the path of this directory.
  for (const auto& entry : std::filesystem::directory_iterator(SharedProductDir())) {
    std::filesystem::remove_all(entry.path());
  }
  product.identifier = sharedIdentifier;
  product.Write(SharedProductDir());
}

void LoadSharedProduct() {
  LoadProduct(SharedProductDir(), sharedIdentifier);
}

void CloseImageFiles() {
  for (ImageFileEntry& entry : imageFiles) {
    // Resetting to nullptr after closing lets repeated calls skip entries that are already closed.
    if (entry.file.stream != nullptr) std::fclose(entry.file.stream);
    entry.file.stream = nullptr;
  }
}
