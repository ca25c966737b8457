// Writes a small sample VESKA product into a directory: three CCDs that view one smooth scene
// with overlapping borders, each with its own level and its own bias of the odd pixel columns,
// and a faint blockiness in 8x8 blocks of each column parity, as JPEG compression leaves it.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "ProductWriter.h"

namespace {

constexpr int ccdCount = 3;
constexpr int dummyPixels = 4;
constexpr int validPixels = 512;
constexpr int overlap = 32;  // columns that neighbouring CCDs both see
const int ccdLevel[ccdCount] = {0, 8, -6};
const int oddColumnBias[ccdCount] = {2, 5, -3};

double Scene(int sceneX, int y) {
  return 110.0 + 45.0 * std::sin(sceneX / 37.0) * std::cos(y / 23.0) +
         20.0 * std::sin((sceneX + 2.0 * y) / 90.0);
}

// -2..2, fixed for each block of 8 lines and 8 columns of one parity.
int Blockiness(int k, int x, int y) {
  const unsigned block =
      static_cast<unsigned>((x / 16) * 131 + (y / 8) * 71 + (x % 2) * 29 + k * 17);
  return static_cast<int>((block * 2654435761u) >> 29) % 5 - 2;
}

uint8_t SamplePixel(int k, int x, int y) {
  const int j = x - dummyPixels;
  if (j < 0 || j >= validPixels) return 0;
  const double value = Scene(k * (validPixels - overlap) + j, y) + ccdLevel[k] +
                       (x % 2 == 1 ? oddColumnBias[k] : 0) + Blockiness(k, x, y);
  return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(value, 0.0), 255.0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MakeSampleProduct <dir>\n");
    return 1;
  }
  Product product("123");
  product.identifier = "SAMPLE-O1B1___N";
  product.lineCount = 240;
  product.pixelsPerLine = validPixels + 2 * dummyPixels;
  product.recordLength = 600;
  product.leftDummy = dummyPixels;
  product.rightDummy = dummyPixels;
  product.pixel = SamplePixel;
  std::filesystem::create_directories(argv[1]);
  product.Write(argv[1]);
  return 0;
}
