#include "VeskaImg.h"

ImageFileEntry imageFiles[maxImageFiles];
int32_t imageFileCount = 0;
int32_t recordLength = 0;
int32_t lineCount = 0;
int32_t pixelsPerLine = 0;

double histMatchDelta[maxImageFiles][2][256];
int32_t histMatchLut[maxImageFiles][2][256];
double gainOffsetDelta[maxImageFiles][2][256];
GainOffset gainOffsetCoefs[maxImageFiles][2];

// Placeholders until the reader is built.
void LoadProduct(const std::string&, const std::string&) {}
void BuildCorrectionTables() {}
void DumpCorrectionTables(const std::string&) {}
