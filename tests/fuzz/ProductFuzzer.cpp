// Fuzz target: the product reader and the correction-table builder on arbitrary volume-directory
// and image-file bytes (the layout of ProductInput.h).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "FuzzSupport.h"
#include "ProductInput.h"
#include "VeskaImg.h"

// The reader opens its files through fopen and, after a fatal report, leaves them open: the
// volume directory in a local handle, the image files in imageFiles. This target is linked with
// --wrap=fopen and --wrap=fclose, so that it can close, after each input, every stream that the
// input left open.
extern "C" FILE* __real_fopen(const char* name, const char* mode);
extern "C" int __real_fclose(FILE* stream);

namespace {

const std::string identifier = "FUZZ";
bool trackingStreams = false;

std::set<FILE*>& TrackedStreams() {
  static std::set<FILE*> streams;
  return streams;
}

void CloseTrackedStreams() {
  for (FILE* stream : TrackedStreams()) __real_fclose(stream);
  TrackedStreams().clear();
}

std::string ImagePath(size_t i) {
  return ScratchDir() + "/IMG-0" + static_cast<char>('1' + i) + "-" + identifier;
}

// Writes the files of the input; image files that the input does not hold are removed.
void WriteProduct(const ProductFiles& files) {
  WriteInputFile(ScratchDir() + "/VOL-" + identifier, files.volume);
  for (size_t i = 0; i < maxInputImages; ++i) {
    if (i < files.images.size()) {
      WriteInputFile(ImagePath(i), files.images[i]);
    } else {
      std::filesystem::remove(ImagePath(i));
    }
  }
}

void ResetProductState() {
  for (ImageFileEntry& entry : imageFiles) entry = ImageFileEntry();
  imageFileCount = recordLength = lineCount = pixelsPerLine = 0;
  std::memset(histMatchDelta, 0, sizeof histMatchDelta);
  std::memset(histMatchLut, 0, sizeof histMatchLut);
  std::memset(gainOffsetDelta, 0, sizeof gainOffsetDelta);
  std::memset(gainOffsetCoefs, 0, sizeof gainOffsetCoefs);
}

// What the per-image processing relies on once the product has been read and its tables built.
void CheckProduct() {
  Require(imageFileCount >= 0 && imageFileCount <= maxImageFiles, "at most eight image files");
  if (imageFileCount == 0) return;
  Require(
      recordLength >= enhancementTextOffset + maxEnhancementTextLength && recordLength <= MaxRecLen,
      "the record length holds the descriptor's fields and fits the record buffer");
  Require(lineCount >= 1, "at least one line");
  Require((static_cast<int64_t>(lineCount) + 1) * recordLength <= INT32_MAX,
          "the image file's size fits 32 bits");
  for (int32_t k = 0; k < imageFileCount; ++k) {
    const ImageFileEntry& e = imageFiles[k];
    Require(e.file.stream != nullptr, "every image file is open");
    Require(e.leftDummy >= 0 && e.rightDummy >= 0 && e.validPixels >= 0,
            "dummy counts are not negative and leave the valid pixels");
    Require(e.firstByte == linePrefixLength + e.leftDummy &&
                e.lastByte == e.firstByte + e.validPixels - 1 && e.lastByte < recordLength,
            "the valid pixels lie within the line record");
    for (int p = 0; p < 2; ++p) {
      for (int v = 0; v < 256; ++v) {
        Require(std::isfinite(histMatchDelta[k][p][v]) && std::isfinite(gainOffsetDelta[k][p][v]),
                "the correction tables are finite");
        Require(histMatchLut[k][p][v] >= 0 && histMatchLut[k][p][v] <= 255,
                "the corrected values are pixel values");
      }
    }
  }
}

}  // namespace

extern "C" FILE* __wrap_fopen(const char* name, const char* mode) {
  FILE* stream = __real_fopen(name, mode);
  if (stream != nullptr && trackingStreams) TrackedStreams().insert(stream);
  return stream;
}

extern "C" int __wrap_fclose(FILE* stream) {
  TrackedStreams().erase(stream);
  return __real_fclose(stream);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteProduct(UnpackProductFiles(data, size));
  trackingStreams = true;
  const bool read = RunToFatalReport([] {
    LoadProduct(ScratchDir(), identifier);
    BuildCorrectionTables();
  });
  trackingStreams = false;
  if (read) CheckProduct();
  CloseTrackedStreams();
  ResetProductState();
  return 0;
}
