// The enhancement program: command line, parameters, per-image processing and the block-noise
// reduction (DCT basis, window fit, window rendering).
#pragma once

#include <cstdint>
#include <string>

#include "Matrix.h"

// Option flags.
extern bool doRadiometricCorrection;
extern bool doJpegNoiseReduction;
extern bool useGainOffsetModel;
extern bool dumpCorrectionTable;
extern bool keepOriginals;
extern bool outputToOutDir;
extern bool readParameterFile;
extern bool printExecutionTime;

// Parameters of the block-noise fit.
extern int32_t NK;
extern int32_t DMAX;
extern float WX;
extern float WY;
extern float WI;
extern float WV;
extern float WB;

extern std::string outDir;
extern Array2D<unsigned char> imageBuffer;

// Runs the program on its command line; returns the exit status of a normal end.
int KelvorMain(int argc, char** argv);
[[noreturn]] void PrintUsage();
void LoadParameters();

// Per-image processing.
template <int N>
void CalcJPEG(int k);
float CorrectedPixel(int k, int x, int y);
void Clamp(float& v, float low, float high);
unsigned char* PixelAddress(int x, int y);

// Block basis: the first NK terms of the 8x8 DCT, diagonal by diagonal.
inline constexpr int32_t maxTerms = 28;
extern const int32_t termU[maxTerms];
extern const int32_t termV[maxTerms];
extern float cosTable[8][8];
extern float basisTable[maxTerms][8][8];
extern Vector<float> pixelBasis[8][8];
extern Matrix<float> pixelBasisProducts[8][8][8][8];
void BuildBasisTables();

// Window fit and rendering.
// The fit's normal matrix for the run's NK and weights; needs the basis tables.
Matrix<float> AssembleNormalMatrix();
template <int N>
Vector<float> FitWindow(int k, int x0, int y0);
float HorizontalStep(int k, int x0, int y0, int r, int b, int p, int x, int y);
float VerticalStep(int k, int x0, int y0, int r, int b, int p, int x);
Matrix<float> RenderWindow(const Vector<float>& coefficients);
