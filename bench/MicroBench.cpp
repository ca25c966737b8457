// Times one window fit, one window rendering and the join of one row of windows, for the number
// of DCT terms given as --nk=N (the fit's tables are built once per process, for one NK).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Kelvor.h"
#include "VeskaImg.h"

namespace {

constexpr int windowColumns = 16;  // a row of windows 1040 pixels wide

void PrepareImage() {
  imageFileCount = 1;
  // Every pixel that a window at column 64 * 15 reads, up to column 1039, lies inside the line, so
  // ClippedStep zeroes none of the benchmark's steps at the right edge.
  pixelsPerLine = 16 + 64 * windowColumns;
  lineCount = 200;
  recordLength = 34 + pixelsPerLine;
  // One buffer row more than lineCount, as PixelAddress puts line y in row y + 1.
  imageBuffer.Allocate(lineCount + 1, recordLength);
  for (int y = 0; y < lineCount; ++y) {
    for (int x = 0; x < pixelsPerLine; ++x) {
      // A value of -2..2 that changes between 16-pixel, 8-line blocks and with column parity; x =
      // 17, y = 0 gives 8 % 5 - 2 = 1 and a pixel of 100 + 11 + 1 = 112, and every pixel stays
      // within 98..141.
      const int blockOffset = ((x / 16) * 7 + (y / 8) * 3 + x % 2) % 5 - 2;
      *PixelAddress(x, y) = static_cast<unsigned char>(100 + (x * 3 + y) % 40 + blockOffset);
    }
  }
}

template <int N>
void BM_FitWindow(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // Cycles through the 16 window columns, then through five window rows at y0 = 0, 32, ..., 128.
    benchmark::DoNotOptimize(FitWindow<N>(0, 64 * (i % windowColumns), 32 * (i / windowColumns % 5)));
    ++i;
  }
}

template <int N>
void BM_RenderWindow(benchmark::State& state) {
  // Fitted once, so that only the rendering is timed.
  const Vector<float> coefficients = FitWindow<N>(0, 64, 32);
  for (auto _ : state) benchmark::DoNotOptimize(RenderWindow(coefficients));
}

template <int N>
void BM_JoinWindowRow(benchmark::State& state) {
  Matrix<float> tiles[windowColumns];
  for (int c = 0; c < windowColumns; ++c) tiles[c] = RenderWindow(FitWindow<N>(0, 64 * c, 32));
  const Matrix<float> previous = JoinTilesH(tiles, windowColumns, 16);
  for (auto _ : state) {
    const Matrix<float> strip = JoinTilesH(tiles, windowColumns, 16);
    benchmark::DoNotOptimize(FadeJoinV(previous.SubMatrix(32, 0), strip, 8));
  }
}

template <int N>
void Register() {
  FitWindow<N>(0, 0, 0);  // builds the fit's tables and factors outside the timings
  const std::string suffix = "/NK=" + std::to_string(N);
  benchmark::RegisterBenchmark(("FitWindow" + suffix).c_str(), BM_FitWindow<N>);
  benchmark::RegisterBenchmark(("RenderWindow" + suffix).c_str(), BM_RenderWindow<N>);
  benchmark::RegisterBenchmark(("JoinWindowRow" + suffix).c_str(), BM_JoinWindowRow<N>);
}

bool RegisterFor(int n) {
  switch (n) {
    case 3: Register<3>(); return true;
    case 6: Register<6>(); return true;
    case 10: Register<10>(); return true;
    case 15: Register<15>(); return true;
    case 21: Register<21>(); return true;
    case 28: Register<28>(); return true;
    default: return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  NK = 15;
  // Removes --nk=N before benchmark::Initialize sees it: the program name moves into argv[1],
  // which becomes the new argv[0]. A value that atoi cannot read gives 0, which RegisterFor
  // refuses.
  if (argc > 1 && std::strncmp(argv[1], "--nk=", 5) == 0) {
    NK = std::atoi(argv[1] + 5);
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  InstallFatalExit();
  // NK and the image must be set before RegisterFor, whose first FitWindow builds tables from NK
  // and reads pixels.
  PrepareImage();
  if (!RegisterFor(NK)) {
    std::fprintf(stderr, "usage: MicroBench [--nk=3|6|10|15|21|28] [benchmark options]\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
