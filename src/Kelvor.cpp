#include "Kelvor.h"

#include <cstdio>
#include <cstdlib>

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
  weight = static_cast<float>(textFields[1].realValue);
  if (weight < 0.0f) ReportRecordError(key + " is invarid.", srcKelvor, srcLine);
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

}  // namespace

void LoadParameters() {
  OpenTextFile("KelvorParams.txt", srcKelvor, 132);
  ReadTextRecord();
  CheckIdentification("Kelvor_Parameter_File", srcKelvor, 133);
  struct WeightKey {
    const char* key;
    float* weight;
    int32_t srcLine;
  };
  const WeightKey weights[] = {
      {"WX", &WX, 138}, {"WY", &WY, 139}, {"WI", &WI, 140}, {"WV", &WV, 141}, {"WB", &WB, 142}};
  while (ReadTextRecord() != -1) {
    const std::string& key = textFields[0].text;
    if (key == "NK") {
      CheckRecordFormat("AI", srcKelvor, 135);
      NK = textFields[1].intValue;
      if (!IsAllowedTermCount(NK)) ReportRecordError(key + " is invarid.", srcKelvor, 136);
      continue;
    }
    if (key == "DMAX") {
      CheckRecordFormat("AI", srcKelvor, 137);
      DMAX = textFields[1].intValue;
      if (DMAX < 0) ReportRecordError(key + " is invarid.", srcKelvor, 137);
      continue;
    }
    const WeightKey* match = nullptr;
    for (const WeightKey& w : weights) {
      if (key == w.key) match = &w;
    }
    if (match == nullptr) ReportRecordError("Unknown record.", srcKelvor, 143);
    ReadWeight(*match->weight, key, match->srcLine);
  }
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

template <int N>
void CalcJPEG(int k) {
  (void)k;  // built with the product reader
}

template void CalcJPEG<3>(int);
template void CalcJPEG<6>(int);
template void CalcJPEG<10>(int);
template void CalcJPEG<15>(int);
template void CalcJPEG<21>(int);
template void CalcJPEG<28>(int);

// ---------------------------------------------------------------------------------------------
// Block basis, window fit and window rendering
