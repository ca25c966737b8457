#include "Kelvor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Etc.h"
#include "LinearEq.h"
#include "TextFile.h"
#include "VeskaImg.h"

bool doRadiometricCorrection = true;
bool doJpegNoiseReduction = true;
bool useGainOffsetModel = false;
bool dumpCorrectionTable = false;
bool keepOriginals = false;
bool outputToOutDir = false;
bool readParameterFile = false;
bool printExecutionTime = false;

int32_t NK = 15;
int32_t DMAX = 4;
float WX = 1.0f;
float WY = 1.0f;
float WI = 1.0f;
float WV = 1.0f;
float WB = 1.0f;

std::string outDir;
Array2D<unsigned char> imageBuffer;

namespace {

// Window geometry: windows of 40 lines by 80 pixels, placed every 32 lines and every 64 pixels,
// so that neighbouring windows overlap by 8 lines and by 16 pixels.
constexpr int windowLines = 40;
constexpr int windowColumns = 80;
constexpr int windowRowStep = 32;
constexpr int windowColumnStep = 64;
constexpr int windowOverlapLines = windowLines - windowRowStep;
constexpr int windowOverlapColumns = windowColumns - windowColumnStep;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line and parameter file

void PrintUsage() {
  std::printf("usage: Kelvor <product-dir> <id> [<options> [<out-dir>]]\n");
  std::printf("ex.    Kelvor D:\\Products\\Somewhere\\N UDVSKN031072925-O1B1___N\n");
  std::printf("<product-dir> dir. name where the VESKA product exist\n");
  std::printf("<id>          common part of the VESKA product file name\n");
  std::printf("<options>     one or more option character[s] below\n");
  std::printf("  n  no radiometric correctio between odd/even pixel, and between CCDs \n");
  std::printf("  j  no JPEG noise reduction\n");
  std::printf("  g  radiometric correctio between odd/even pixel, and between CCDs \n");
  std::printf("\t by gain-offset model (defualt is by histogram matching)\n");
  std::printf("  d  dump radiometric correction table\n");
  std::printf("  k  keep original image files as .org\n");
  std::printf("  o  outputs image files to dir. <out-dir>\n");
  std::printf("  p  read parameters from KelvorParams.txt\n");
  std::printf("  t  outputs execution time to STDOUT\n");
  std::exit(1);
}

namespace {

void ReadOptions(const char* options) {
  for (const char* c = options; *c != '\0'; ++c) {
    switch (*c) {
      case 'n':
        doRadiometricCorrection = false;
        break;
      case 'j':
        doJpegNoiseReduction = false;
        break;
      case 'g':
        useGainOffsetModel = true;
        break;
      case 'd':
        dumpCorrectionTable = true;
        break;
      case 'k':
        keepOriginals = true;
        break;
      case 'o':
        outputToOutDir = true;
        break;
      case 'p':
        readParameterFile = true;
        break;
      case 't':
        printExecutionTime = true;
        break;
      default:
        break;
    }
  }
}

// Reads the value of a real-valued parameter record into its weight.
void ReadWeight(float& weight, const std::string& key, int32_t srcLine) {
  CheckRecordFormat("AF", srcKelvor, srcLine);
  const double value = textFields[1].realValue;
  // "nan", "inf" and values beyond the single-precision range ("1e39") are no weight either.
  const bool inRange = std::fabs(value) <= std::numeric_limits<float>::max();
  if (!inRange || static_cast<float>(value) < 0.0f) {
    ReportRecordError(key + " is invarid.", srcKelvor, srcLine);
  }
  weight = static_cast<float>(value);
}

bool IsAllowedTermCount(int32_t n) {
  return n == 3 || n == 6 || n == 10 || n == 15 || n == 21 || n == 28;
}

void ProcessImageFile(int k) {
  switch (NK) {
    case 3:
      CalcJPEG<3>(k);
      break;
    case 6:
      CalcJPEG<6>(k);
      break;
    case 10:
      CalcJPEG<10>(k);
      break;
    case 15:
      CalcJPEG<15>(k);
      break;
    case 21:
      CalcJPEG<21>(k);
      break;
    case 28:
      CalcJPEG<28>(k);
      break;
    default:
      FatalError(srcKelvor, 167, "Internal error.");
  }
}

// Sets the parameter that the record read last names, from its second field.
void ReadParameterRecord() {
  const std::string& key = textFields[0].text;
  if (key == "NK") {
    CheckRecordFormat("AI", srcKelvor, 135);
    NK = textFields[1].intValue;
    if (!IsAllowedTermCount(NK)) ReportRecordError(key + " is invarid.", srcKelvor, 136);
  } else if (key == "DMAX") {
    CheckRecordFormat("AI", srcKelvor, 137);
    DMAX = textFields[1].intValue;
    if (DMAX < 0) ReportRecordError(key + " is invarid.", srcKelvor, 137);
  } else {
    const struct {
      const char* key;
      float* weight;
      int32_t srcLine;
    } weights[] = {
        {"WX", &WX, 138}, {"WY", &WY, 139}, {"WI", &WI, 140}, {"WV", &WV, 141}, {"WB", &WB, 142}};
    for (const auto& w : weights) {
      if (key == w.key) return ReadWeight(*w.weight, key, w.srcLine);
    }
    ReportRecordError("Unknown record.", srcKelvor, 143);
  }
}

}  // namespace

void LoadParameters() {
  OpenTextFile("KelvorParams.txt", srcKelvor, 132);
  ReadTextRecord();
  CheckIdentification("Kelvor_Parameter_File", srcKelvor, 133);
  while (ReadTextRecord() != -1) ReadParameterRecord();
}

int KelvorMain(int argc, char** argv) {
  PrintTime();
  if (argc < 3 || argc > 5) PrintUsage();
  const std::string productDir = argv[1];
  const std::string productId = argv[2];
  if (argc > 3) ReadOptions(argv[3]);
  if (outputToOutDir) {
    keepOriginals = false;
    if (argc > 4) {
      outDir = argv[4];
    } else {
      std::cerr << "<out-dir> shall be specified if 'o' option is used.\n";
      PrintUsage();
    }
  }
  if (!doRadiometricCorrection && !doJpegNoiseReduction) {
    FatalError(srcKelvor, 128, "No enhancement will be done with n and j option\n");
  }
  if (readParameterFile) LoadParameters();
  LoadProduct(productDir, productId);
  BuildCorrectionTables();
  if (dumpCorrectionTable) DumpCorrectionTables(productId + ".rct.txt");
  imageBuffer.Allocate(lineCount + 1, recordLength);
  for (int k = 0; k < imageFileCount; ++k) ProcessImageFile(k);
  if (printExecutionTime) PrintTime();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Per-image processing

unsigned char* PixelAddress(int x, int y) {
  return &imageBuffer(y + 1, x + linePrefixLength);
}

float CorrectedPixel(int k, int x, int y) {
  const unsigned char b = *PixelAddress(x, y);
  const int p = x % 2;
  double d = 0.0;
  if (doRadiometricCorrection)
    d = useGainOffsetModel ? gainOffsetDelta[k][p][b] : histMatchDelta[k][p][b];
  return static_cast<float>(b + d);
}

void Clamp(float& v, float low, float high) {
  if (v < low) {
    v = low;
  } else if (v > high) {
    v = high;
  }
}

namespace {

// ceil((lineCount - 8) / 32): none for 8 lines or fewer.
int WindowRowCount() {
  return static_cast<int>(std::ceil((lineCount - windowOverlapLines) / double(windowRowStep)));
}

// ceil((W - 16) / 64): none for a valid width of 16 pixels or less.
int WindowColumnCount(int validPixels) {
  return static_cast<int>(
      std::ceil((validPixels - windowOverlapColumns) / double(windowColumnStep)));
}

// Bytes of an image file that are read and written: the descriptor and the line records.
uint32_t ImageBytes() {
  return static_cast<uint32_t>(lineCount + 1) * static_cast<uint32_t>(recordLength);
}

// Rewrites the valid pixels of the lines of window row t: the input byte plus its radiometric
// correction plus, when strip is given, its element (r, j) for pixel leftDummy + j of line
// 32t + r; clamped to 0..255 and truncated.
void WriteBackWindowRow(int k, int t, int rowLines, const Matrix<float>* strip) {
  const int leftDummy = imageFiles[k].leftDummy;
  const int validPixels = imageFiles[k].validPixels;
#pragma omp parallel for schedule(static)
  for (int r = 0; r < rowLines; ++r) {
    const int y = windowRowStep * t + r;
    if (y >= lineCount) continue;
    for (int j = 0; j < validPixels; ++j) {
      const int x = leftDummy + j;
      float v = CorrectedPixel(k, x, y);
      if (strip != nullptr) v = v + (*strip)(r, j);
      Clamp(v, 0.0f, 255.0f);
      *PixelAddress(x, y) = static_cast<unsigned char>(v);
    }
  }
}

// Records in the descriptor which corrections were made.
void WriteCorrectionText() {
  std::string text = "Image was Enhanced by program Kelvor. ";
  if (!doRadiometricCorrection) {
    text += "No radiometric correction was done. ";
  } else if (useGainOffsetModel) {
    text += "Radiometric correction was done by Gain-Offset model. ";
  } else {
    text += "Radiometric correction was done by Histogram Matching. ";
  }
  text += doJpegNoiseReduction ? "JPEG noize was reduced. " : "JPEG noize was not reduced. ";
  std::memcpy(&imageBuffer(0, enhancementTextOffset), text.data(), text.size());
}

// Puts the new file's bytes on disk before the input is moved or removed.
void SyncNewFile(const FileHandle& file) {
  if (std::fflush(file.stream) != 0 || fsync(fileno(file.stream)) != 0) {
    FileError("Cannot write to", file.name, srcKelvor, 363);
  }
}

// Puts the entries of the directory that holds path on disk. Best effort: a directory that
// cannot be opened for reading cannot be synced.
void SyncDirectory(const std::string& path) {
  const size_t separator = path.rfind(pathSeparator);
  const std::string directory =
      separator == std::string::npos ? "." : path.substr(0, separator + 1);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Moves a file; fails when the target exists (or the source is missing) instead of replacing it.
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system refuses the flag: a hard link also fails on an existing target.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  if (unlink(from.c_str()) == 0) return true;
  unlink(to.c_str());
  return false;
}

// The two lines of a failed move: what failed, and where the new file stays.
void ReportNewFileKept(const std::string& failure, const std::string& tempName) {
  std::cerr << failure;
  std::cerr << "New image file is " + tempName + " .\n";
}

// Moves the input to the backup name (option "k") or removes it, then gives the new file the
// input's name. A failure is reported and leaves the new file under its temporary name.
void MoveIntoPlace(const std::string& path, const std::string& tempName,
                   const std::string& backupName) {
  if (keepOriginals) {
    if (!MoveWithoutReplacing(path, backupName)) {
      ReportNewFileKept("Cannot rename original image file " + path + " to " + backupName + " .\n",
                        tempName);
      return;
    }
  } else if (std::remove(path.c_str()) != 0) {
    ReportNewFileKept("Cannot delete old image file " + path + " .\n", tempName);
    return;
  }
  if (!MoveWithoutReplacing(tempName, path)) {
    ReportNewFileKept("Cannot rename new image file " + tempName + " to old name " + path + " .\n",
                      tempName);
  }
}

// Writes imageBuffer as the enhanced file: into outDir with option "o", else in the input's
// place. Closes the input file.
void WriteEnhancedFile(const ImageFileEntry& entry) {
  const std::string tempName = entry.path + ".tmp";
  const std::string backupName = entry.path + ".org";
  const std::string newName =
      outputToOutDir ? outDir + pathSeparator + FileNamePart(entry.path) : tempName;
  const FileHandle newFile = FileOpen(newName, "wb", 0, srcKelvor, 362);
  FileWrite(imageBuffer.Data(), ImageBytes(), newFile, srcKelvor, 363);
  SyncNewFile(newFile);
  FileClose(newFile, srcKelvor, 364);
  FileClose(entry.file, srcKelvor, 365);
  if (outputToOutDir) return;
  SyncDirectory(tempName);
  MoveIntoPlace(entry.path, tempName, backupName);
  SyncDirectory(entry.path);
}

// The block-noise reduction of one image file: every window is fitted on the input pixels before
// the first window row is written back; then each window row's windows are rendered and joined,
// cross-faded, into the strip of corrections that its write-back adds.
template <int N>
class BlockNoisePass {
 public:
  BlockNoisePass(int k, int nBY)
      : nBX(WindowColumnCount(imageFiles[k].validPixels)), coefGrid(nBX, nBY) {
    if (doJpegNoiseReduction) FitAllWindows(k, nBY);
    tiles = new (std::nothrow) Matrix<float>[nBX];
    if (tiles == nullptr) FatalError(srcKelvor, 293, "Allocation error.");
  }
  ~BlockNoisePass() { ReleaseTiles(); }
  BlockNoisePass(const BlockNoisePass&) = delete;
  BlockNoisePass& operator=(const BlockNoisePass&) = delete;

  // The strip of window row t; null for an image without a window column, whose pixels then get
  // their radiometric correction alone.
  const Matrix<float>* Strip(int t) {
    if (nBX == 0) return nullptr;
#pragma omp parallel for schedule(static)
    for (int c = 0; c < nBX; ++c) tiles[c] = RenderWindow(coefGrid(c, t));
    strip = JoinTilesH(tiles, nBX, windowOverlapColumns);
    // The lines that the previous window row covers too fade from its strip to this one. Only
    // they change, so the fade is made in place, and of each strip only those lines are kept.
    if (t > 0) FadeRows(strip, 0, prevStripEnd, 0, strip, windowOverlapLines);
    prevStripEnd = strip.SubMatrix(windowRowStep, 0);
    return &strip;
  }

  void ReleaseTiles() {
    delete[] tiles;
    tiles = nullptr;
  }

 private:
  void FitAllWindows(int k, int nBY) {
    const int leftDummy = imageFiles[k].leftDummy;
    FitWindow<N>(k, 0, 0);  // the fit's one-time set-up must not run concurrently
#pragma omp parallel for schedule(static)
    for (int t = 0; t < nBY; ++t) {
      for (int c = 0; c < nBX; ++c) {
        coefGrid(c, t) = FitWindow<N>(k, leftDummy + windowColumnStep * c, windowRowStep * t);
      }
    }
  }

  const int nBX;
  Array2D<Vector<float>> coefGrid;
  Matrix<float>* tiles = nullptr;
  Matrix<float> strip;
  Matrix<float> prevStripEnd;  // the last 8 lines of the previous window row's strip
};

}  // namespace

template <int N>
void CalcJPEG(int k) {
  const ImageFileEntry& entry = imageFiles[k];
  FileSeek(entry.file, 0, SEEK_SET, srcKelvor, 262);
  FileRead(imageBuffer.Data(), ImageBytes(), entry.file, srcKelvor, 263);
  const int nBY = WindowRowCount();
  BlockNoisePass<N> pass(k, nBY);
  for (int t = 0; t < nBY; ++t) {
    const int rowLines = t == nBY - 1 ? windowLines : windowRowStep;
    WriteBackWindowRow(k, t, rowLines, doJpegNoiseReduction ? pass.Strip(t) : nullptr);
  }
  pass.ReleaseTiles();
  WriteCorrectionText();
  WriteEnhancedFile(entry);
}

template void CalcJPEG<3>(int);
template void CalcJPEG<6>(int);
template void CalcJPEG<10>(int);
template void CalcJPEG<15>(int);
template void CalcJPEG<21>(int);
template void CalcJPEG<28>(int);

// ---------------------------------------------------------------------------------------------
// Block basis, window fit and window rendering

const int32_t termU[maxTerms] = {0, 1, 0, 2, 1, 0, 3, 2, 1, 0, 4, 3, 2, 1,
                                 0, 5, 4, 3, 2, 1, 0, 6, 5, 4, 3, 2, 1, 0};
const int32_t termV[maxTerms] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3, 0, 1, 2, 3,
                                 4, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 6};
float cosTable[8][8];
float basisTable[maxTerms][8][8];
Vector<float> pixelBasis[8][8];
Matrix<float> pixelBasisProducts[8][8][8][8];

namespace {

constexpr int blocksPerWindow = 50;

// DCT normalisation of frequency w.
float Normalisation(int32_t w) {
  return w == 0 ? 1.0f / std::sqrt(2.0f) : 1.0f;
}

void BuildCosTable() {
  const float pi = 3.14159265358979f;
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) {
      // The angle is formed in single precision, its cosine in double.
      const float angle = pi * static_cast<float>(u * (2 * x + 1)) * 0.0625f;
      cosTable[x][u] = static_cast<float>(std::cos(static_cast<double>(angle)));
    }
  }
}

void BuildBasisTable() {
  for (int k = 0; k < NK; ++k) {
    const int32_t u = termU[k];
    const int32_t v = termV[k];
    for (int x = 0; x < 8; ++x) {
      for (int y = 0; y < 8; ++y) {
        basisTable[k][x][y] = static_cast<float>(0.25 * Normalisation(u) * Normalisation(v) *
                                                 cosTable[x][u] * cosTable[y][v]);
      }
    }
  }
}

Matrix<float> OuterProduct(const Vector<float>& a, const Vector<float>& b) {
  Matrix<float> product(a.GetDims(), b.GetDims());
  for (int32_t i = 0; i < a.GetDims(); ++i) {
    for (int32_t j = 0; j < b.GetDims(); ++j) product(i, j) = a[i] * b[j];
  }
  return product;
}

// A pixel of a window: block row b, region r, parity p and position (x, y) in its block.
struct BlockPixel {
  int b;
  int r;
  int p;
  int x;
  int y;

  int FirstCoefficient() const { return (10 * b + 2 * r + p) * NK; }
  const Vector<float>& Basis() const { return pixelBasis[x][y]; }
};

const Matrix<float>& BasisProduct(const BlockPixel& q1, const BlockPixel& q2) {
  return pixelBasisProducts[q1.x][q1.y][q2.x][q2.y];
}

// Two neighbouring pixels of a window, first left of or above second, observed with weight w.
struct PixelPair {
  float w;
  bool vertical;
  BlockPixel first;
  BlockPixel second;
};

// Visits the pairs of the fit in the order in which their terms are summed.
template <class Visit>
void ForEachPair(Visit visit) {
  // Across region borders.
  for (int r = 0; r < 4; ++r) {
    for (int b = 0; b < 5; ++b) {
      for (int y = 0; y < 8; ++y) visit(PixelPair{WX, false, {b, r, 1, 7, y}, {b, r + 1, 0, 0, y}});
    }
  }
  // Across block-row borders.
  for (int r = 0; r < 5; ++r) {
    for (int b = 0; b < 4; ++b) {
      for (int p = 0; p < 2; ++p) {
        for (int x = 0; x < 8; ++x) {
          visit(PixelPair{WY, true, {b, r, p, x, 7}, {b + 1, r, p, x, 0}});
        }
      }
    }
  }
  // Even column to odd column, then odd column to the next even column, within a region.
  for (int r = 0; r < 5; ++r) {
    for (int b = 0; b < 5; ++b) {
      for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 8; ++y) visit(PixelPair{WI, false, {b, r, 0, x, y}, {b, r, 1, x, y}});
      }
    }
  }
  for (int r = 0; r < 5; ++r) {
    for (int b = 0; b < 5; ++b) {
      for (int x = 0; x < 7; ++x) {
        for (int y = 0; y < 8; ++y) {
          visit(PixelPair{WI, false, {b, r, 1, x, y}, {b, r, 0, x + 1, y}});
        }
      }
    }
  }
}

void AddPairTerms(Matrix<float>& normal, const PixelPair& pair) {
  const BlockPixel& q1 = pair.first;
  const BlockPixel& q2 = pair.second;
  const int c1 = q1.FirstCoefficient();
  const int c2 = q2.FirstCoefficient();
  normal.AddAt(c1, c1, pair.w * BasisProduct(q1, q1));
  normal.AddAt(c1, c2, (-pair.w) * BasisProduct(q1, q2));
  normal.AddAt(c2, c1, (-pair.w) * BasisProduct(q2, q1));
  normal.AddAt(c2, c2, pair.w * BasisProduct(q2, q2));
}

// Draws the field at a pixel of the window's outer border towards zero.
void AddBorderTerm(Matrix<float>& normal, const BlockPixel& q) {
  normal.AddAt(q.FirstCoefficient(), q.FirstCoefficient(), WB * BasisProduct(q, q));
}

float PairStep(int k, int x0, int y0, const PixelPair& pair) {
  const BlockPixel& q = pair.first;
  return pair.vertical ? VerticalStep(k, x0, y0, q.r, q.b, q.p, q.x)
                       : HorizontalStep(k, x0, y0, q.r, q.b, q.p, q.x, q.y);
}

// Four single-precision values, and four doubles, that the hot loops below handle at once; every
// operation on them is the same IEEE operation on each element that a scalar loop would make.
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

Float4 LoadFloat4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreFloat4(float* p, Float4 v) {
  std::memcpy(p, &v, sizeof v);
}

// Adds factor times the N values of basis to target.
template <int N>
void AddScaled(float* target, const float* basis, float factor) {
  int i = 0;
  for (; i + 4 <= N; i += 4) {
    StoreFloat4(target + i, LoadFloat4(target + i) + LoadFloat4(basis + i) * factor);
  }
  for (; i < N; ++i) target[i] += basis[i] * factor;
}

// A pair with the coefficients and basis values of its two pixels, worked out once by the fit's
// first call so that every window only observes the steps.
struct PreparedPair {
  PixelPair pair;
  int firstOffset;
  int secondOffset;
  const float* firstBasis;
  const float* secondBasis;
};

constexpr int pairCount = 160 + 320 + 1600 + 1400;
PreparedPair preparedPairs[pairCount];

void PreparePairs() {
  int i = 0;
  ForEachPair([&](const PixelPair& pair) {
    preparedPairs[i++] = {pair, pair.first.FirstCoefficient(), pair.second.FirstCoefficient(),
                          pair.first.Basis().Data(), pair.second.Basis().Data()};
  });
}

template <int N>
void AddPairSteps(Vector<float>& rhs, int k, int x0, int y0) {
  float* coefficients = rhs.Data();
  for (const PreparedPair& p : preparedPairs) {
    const float ws = p.pair.w * PairStep(k, x0, y0, p.pair);
    AddScaled<N>(coefficients + p.firstOffset, p.firstBasis, ws);
    AddScaled<N>(coefficients + p.secondOffset, p.secondBasis, -ws);
  }
}

// The step from the first pixel to the second, clipped to +-DMAX; 0 when the second pixel lies
// outside the image.
float ClippedStep(int k, int col1, int ln1, int col2, int ln2) {
  if (col2 >= pixelsPerLine || ln2 >= lineCount) return 0.0f;
  float s = CorrectedPixel(k, col2, ln2) - CorrectedPixel(k, col1, ln1);
  const float d = static_cast<float>(DMAX);
  Clamp(s, -d, d);
  return s;
}

// Renders the field of block (b, r, p) into its cells of the window. Every cell sums its terms
// in increasing k, each product and sum in double precision, the running sum rounded to single
// precision after every term; the cells are independent, so the terms run outermost, four cells
// of a column position at a time.
void RenderBlock(const Vector<float>& coefficients, int b, int r, int p, Matrix<float>& window) {
  const float* c = coefficients.Data() + (10 * b + 2 * r + p) * NK;
  Float4 sums[8][2] = {};  // [x][y / 4], as basisTable
  for (int k = 0; k < NK; ++k) {
    const double ck = c[k];
    for (int x = 0; x < 8; ++x) {
      for (int h = 0; h < 2; ++h) {
        const Double4 term =
            ck * __builtin_convertvector(LoadFloat4(&basisTable[k][x][4 * h]), Double4);
        sums[x][h] =
            __builtin_convertvector(__builtin_convertvector(sums[x][h], Double4) + term, Float4);
      }
    }
  }
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) window(8 * b + y, 16 * r + 2 * x + p) = sums[x][y / 4][y % 4];
  }
}

}  // namespace

void BuildBasisTables() {
  BuildCosTable();
  BuildBasisTable();
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) {
      pixelBasis[x][y].Allocate(NK);
      for (int k = 0; k < NK; ++k) pixelBasis[x][y][k] = basisTable[k][x][y];
    }
  }
  for (int x1 = 0; x1 < 8; ++x1) {
    for (int y1 = 0; y1 < 8; ++y1) {
      for (int x2 = 0; x2 < 8; ++x2) {
        for (int y2 = 0; y2 < 8; ++y2) {
          pixelBasisProducts[x1][y1][x2][y2] = OuterProduct(pixelBasis[x1][y1], pixelBasis[x2][y2]);
        }
      }
    }
  }
}

Matrix<float> AssembleNormalMatrix() {
  const int n = blocksPerWindow * NK;
  Matrix<float> normal(n, n);
  ForEachPair([&](const PixelPair& pair) { AddPairTerms(normal, pair); });
  for (int i = 0; i < n; ++i) normal(i, i) += WV;
  for (int b = 0; b < 5; ++b) {
    for (int y = 0; y < 8; ++y) AddBorderTerm(normal, {b, 0, 0, 0, y});
  }
  for (int b = 0; b < 5; ++b) {
    for (int y = 0; y < 8; ++y) AddBorderTerm(normal, {b, 4, 1, 7, y});
  }
  for (int r = 0; r < 5; ++r) {
    for (int p = 0; p < 2; ++p) {
      for (int x = 0; x < 8; ++x) AddBorderTerm(normal, {0, r, p, x, 0});
    }
  }
  for (int r = 0; r < 5; ++r) {
    for (int p = 0; p < 2; ++p) {
      for (int x = 0; x < 8; ++x) AddBorderTerm(normal, {4, r, p, x, 7});
    }
  }
  return normal;
}

template <int N>
Vector<float> FitWindow(int k, int x0, int y0) {
  // Only telling the first call matters; later calls increment it concurrently.
  static std::atomic<int32_t> fitCallCount{0};
  const bool firstCall = fitCallCount.fetch_add(1, std::memory_order_relaxed) == 0;
  if (firstCall) {
    BuildBasisTables();
    PreparePairs();
  }
  Vector<float> coefficients(blocksPerWindow * N);
  AddPairSteps<N>(coefficients, k, x0, y0);
  // The normal matrix depends only on the parameters: it is factored once, on the first call.
  static LinearEq<float> normalLU;
  if (firstCall) normalLU = LUDecompose(AssembleNormalMatrix());
  LUSolve(normalLU, coefficients);
  return coefficients;
}

template Vector<float> FitWindow<3>(int, int, int);
template Vector<float> FitWindow<6>(int, int, int);
template Vector<float> FitWindow<10>(int, int, int);
template Vector<float> FitWindow<15>(int, int, int);
template Vector<float> FitWindow<21>(int, int, int);
template Vector<float> FitWindow<28>(int, int, int);

float HorizontalStep(int k, int x0, int y0, int r, int b, int p, int x, int y) {
  const int col = x0 + 16 * r + 2 * x + p;
  const int ln = y0 + 8 * b + y;
  return ClippedStep(k, col, ln, col + 1, ln);
}

float VerticalStep(int k, int x0, int y0, int r, int b, int p, int x) {
  const int col = x0 + 16 * r + 2 * x + p;
  const int ln = y0 + 8 * b + 7;
  return ClippedStep(k, col, ln, col, ln + 1);
}

Matrix<float> RenderWindow(const Vector<float>& coefficients) {
  Matrix<float> window(windowLines, windowColumns);
  for (int b = 0; b < 5; ++b) {
    for (int r = 0; r < 5; ++r) {
      for (int p = 0; p < 2; ++p) RenderBlock(coefficients, b, r, p, window);
    }
  }
  return window;
}
