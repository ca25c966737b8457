// Writes the product seeds of the fuzz corpus into a directory: small sound products of one to
// three CCDs, and near misses (wrong type codes, short files, odd or inconsistent lengths, counts
// out of range). Usage: MakeFuzzCorpus <dir>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ProductInput.h"
#include "ProductWriter.h"
#include "TestUtil.h"

namespace {

// A small product whose image files are named by the CCD characters '1', '2', ... in order.
Product SmallProduct(const std::string& ccdChars) {
  // The patch offsets in Seeds depend on these numbers. For example, the descriptor takes bytes
  // 0..599 and line y starts at (y + 1) * 600, so the last line starts at 6 * 600.
  Product product(ccdChars);
  product.lineCount = 6;
  product.recordLength = 600;
  product.pixelsPerLine = 200;
  return product;
}

ProductFiles FilesOf(const Product& product) {
  // Holds one image string for each IMAGERY pointer, in pointer order. A product with non-IMAGERY
  // pointers therefore still yields only ImageFileCount images.
  ProductFiles files{product.VolumeBytes(), {}};
  for (int k = 0; k < product.ImageFileCount(); ++k) files.images.push_back(product.ImageBytes(k));
  return files;
}

ProductFiles Patched(ProductFiles files, int image, size_t offset, const std::string& bytes) {
  // An image of -1 selects the volume directory. std::string::replace overwrites bytes.size()
  // bytes from offset. At offset == size it appends, which the data-after-last-line seed relies
  // on, and an offset past the end throws std::out_of_range.
  std::string& file = image < 0 ? files.volume : files.images[static_cast<size_t>(image)];
  file.replace(offset, bytes.size(), bytes);
  return files;
}

ProductFiles Changed(const std::string& ccds, const std::function<void(Product&)>& change) {
  Product product = SmallProduct(ccds);
  change(product);
  return FilesOf(product);
}

ProductFiles Shaped(const std::string& ccds, int32_t recordLength, int32_t pixelsPerLine,
                    int32_t lineCount) {
  return Changed(ccds, [&](Product& p) {
    p.recordLength = recordLength;
    p.pixelsPerLine = pixelsPerLine;
    p.lineCount = lineCount;
  });
}

// Image file 1 of a product changed by change, the rest as SmallProduct("12").
ProductFiles SecondDiffers(const std::function<void(Product&)>& change) {
  // Only images[1] comes from the changed product. The volume and image 0 stay those of the
  // unchanged one, so the two image files disagree on the changed field.
  ProductFiles files = FilesOf(SmallProduct("12"));
  Product other = SmallProduct("12");
  change(other);
  files.images[1] = other.ImageBytes(1);
  return files;
}

ProductFiles Resized(ProductFiles files, int image, size_t size) {
  // Resizing to a smaller size cuts the file. A larger size would pad it with zero bytes.
  files.images[static_cast<size_t>(image)].resize(size);
  return files;
}

std::vector<std::pair<std::string, ProductFiles>> Seeds() {
  // two serves as the base of most near misses. Patched and Resized take their files by value, so
  // each seed patches its own copy.
  const ProductFiles two = FilesOf(SmallProduct("12"));
  return {
      {"valid-1ccd", FilesOf(SmallProduct("1"))},
      {"valid-2ccd", two},
      {"valid-3ccd-dummies", Changed("123",
                                     [](Product& p) {
                                       p.lineDummies = [](int, int y) {
                                         return LineDummies{y == 0 ? 5 : 3, y == 5 ? 1 : 2};
                                       };
                                     })},
      {"valid-3ccd-odd-lengths", Shaped("123", 601, 199, 7)},
      {"valid-passed-over-pointer",
       Changed("12",
               [](Product& p) {
                 // Inserts a non-IMAGERY pointer between the two image pointers. IsImagery tests
                 // the "IMAGERY" prefix, so ImageFileCount stays 2 and the pointer lies between
                 // them.
                 p.pointers.insert(p.pointers.begin() + 1, {'9', "LEADER "});
               })},
      {"valid-flat-image", Changed("12",
                                   [](Product& p) {
                                     p.lineCount = 12;  // enough edge pixels to match every value
                                     p.pixel = [](int, int, int) { return 77; };
                                   })},
      {"valid-record-length-10000", Shaped("1", 10000, 9000, 2)},
      {"valid-data-after-last-line", Patched(two, 0, two.images[0].size(), std::string(50, 'x'))},
      {"volume-descriptor-codes", Patched(two, -1, 4, "\xC1")},
      {"file-pointer-length", Patched(two, -1, 360 + 8, BigEndian32(361))},
      {"no-text-record", Changed("12", [](Product& p) { p.textRecord = false; })},
      {"nine-image-files", {SmallProduct("123456789").VolumeBytes(), {}}},
      {"descriptor-codes", Patched(two, 1, 5, "\xC1")},
      // The last line record of image file 0 starts at 6 lines x 600 bytes.
      {"last-line-codes", Patched(two, 0, 6 * 600 + 6, "\x93")},
      {"image-shorter-than-180", Resized(two, 0, 100)},
      {"image-missing-lines", Resized(two, 1, 4 * 600 + 17)},
      {"image-missing", {two.volume, {two.images[0]}}},
      {"record-lengths-differ", SecondDiffers([](Product& p) { p.recordLength = 602; })},
      {"line-counts-differ", SecondDiffers([](Product& p) { p.lineCount = 7; })},
      {"pixel-counts-differ", SecondDiffers([](Product& p) { p.pixelsPerLine = 198; })},
      {"record-length-10001", Patched(two, 0, 8, BigEndian32(10001))},
      {"record-length-negative", Patched(two, 0, 8, BigEndian32(0x80000258))},
      {"record-length-too-short", Changed("12", [](Product& p) { p.recordLength = 400; })},
      {"line-count-zero", Patched(two, 0, lineCountOffset, "     0")},
      {"line-count-huge", Patched(two, 0, lineCountOffset, "999999")},
      {"image-size-beyond-32-bits",
       Patched(Shaped("1", 3000, 200, 2), 0, lineCountOffset, "999999")},
      {"dummy-negative", Changed("12",
                                 [](Product& p) {
                                   p.lineDummies = [](int, int) { return LineDummies{-1, 0}; };
                                 })},
      {"dummies-exceed-pixels", Changed("12",
                                        [](Product& p) {
                                          p.leftDummy = 150;
                                          p.rightDummy = 100;
                                        })},
      {"pixels-exceed-record", Changed("12", [](Product& p) { p.pixelsPerLine = 570; })},
      {"too-few-pixels-for-tables", Shaped("1", 600, 40, 1)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MakeFuzzCorpus <dir>\n");
    return 1;
  }
  // Each seed becomes the file <dir>/<name>, packed in the ProductInput.h layout. The directory
  // must already exist, because the files are opened directly inside it.
  for (const auto& [name, files] : Seeds()) {
    // Examples of the seeds: file-pointer-length sets byte 368, the length field of the first
    // pointer record at 360, to 361. image-missing-lines keeps the descriptor, three full lines
    // and 17 bytes of the fourth. record-length-negative puts 600 with the sign bit set at the
    // descriptor's length field. image-size-beyond-32-bits gives (999999 + 1) * 3000 = 3e9, past
    // INT32_MAX. dummies-exceed-pixels uses 150 + 100 > 200. pixels-exceed-record uses 34 + 570 >
    // 600.
    WriteFileBytes(std::string(argv[1]) + "/" + name, PackProductFiles(files));
  }
  return 0;
}
