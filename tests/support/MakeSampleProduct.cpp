// Writes a realistic VESKA product into a directory: CCDs that view one smooth scene with texture
// and sensor noise, neighbouring CCDs overlapping at their borders, each CCD with its own level
// and its own bias of the odd pixel columns, the 8x8 block offsets of each column parity that JPEG
// compression leaves, and bright areas that clip. The sample of scripts/run-sample by default;
// the benchmark asks for a larger size.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ProductWriter.h"

namespace {

constexpr int dummyPixels = 8;
constexpr int overlap = 32;  // columns that neighbouring CCDs both see

int validPixels = 512;

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// -1 .. 1
double Noise(uint32_t a, uint32_t b, uint32_t c) { return Hash(a, b, c) / 2147483647.5 - 1.0; }

double Scene(int x, int y) {
  const double smooth = 105.0 + 60.0 * std::sin(x / 410.0) * std::cos(y / 330.0) +
                        35.0 * std::sin((x + 1.7 * y) / 157.0) + 25.0 * std::cos(x / 53.0);
  const double texture = 6.0 * Noise(x / 3, y / 3, 1) + 3.0 * Noise(x, y, 2);
  return smooth + texture;
}

// -3 .. 3, fixed for each block of 8 lines and 8 columns of one parity.
double BlockOffset(int k, int x, int y) {
  return 3.0 * Noise(static_cast<uint32_t>(x / 16 * 2 + x % 2), y / 8, 100 + k);
}

uint8_t SamplePixel(int k, int x, int y) {
  const int j = x - dummyPixels;
  if (j < 0 || j >= validPixels) return 0;
  const double level = 4.0 * k - 6.0;
  const double oddBias = x % 2 == 1 ? 3.0 + k : 0.0;
  const double sensorNoise = 1.5 * Noise(k * 100000 + x, y, 3);
  const double value = Scene(k * (validPixels - overlap) + j, y) + level + oddBias +
                       BlockOffset(k, x, y) + sensorNoise;
  return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(value, 0.0), 255.0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: MakeSampleProduct <dir> [<ccds> <valid-pixels> <lines>]\n");
    return 1;
  }
  const int ccds = argc == 5 ? std::clamp(std::atoi(argv[2]), 1, 8) : 3;
  if (argc == 5) validPixels = std::max(std::atoi(argv[3]), 1);
  Product product(std::string("12345678").substr(0, ccds));
  product.identifier = "SAMPLE-O1B1___N";
  product.lineCount = argc == 5 ? std::max(std::atoi(argv[4]), 1) : 240;
  product.pixelsPerLine = validPixels + 2 * dummyPixels;
  product.recordLength = std::max(600, pixelOffset + product.pixelsPerLine + 6);
  product.leftDummy = dummyPixels;
  product.rightDummy = dummyPixels;
  product.pixel = SamplePixel;
  std::filesystem::create_directories(argv[1]);
  product.Write(argv[1]);
  return 0;
}
