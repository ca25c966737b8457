// Fuzz target: the parameter-file reader on arbitrary bytes as "KelvorParams.txt".
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "FuzzSupport.h"
#include "Kelvor.h"
#include "TextFile.h"

namespace {

struct Parameters {
  int32_t nk, dmax;
  float wx, wy, wi, wv, wb;
};

Parameters defaults;

Parameters CurrentParameters() {
  return {NK, DMAX, WX, WY, WI, WV, WB};
}

void SetParameters(const Parameters& p) {
  NK = p.nk;
  DMAX = p.dmax;
  WX = p.wx;
  WY = p.wy;
  WI = p.wi;
  WV = p.wv;
  WB = p.wb;
}

bool IsWeight(float w) {
  return std::isfinite(w) && w >= 0.0f;
}

// What the block-noise fit relies on once the parameters have been read.
void CheckParameters() {
  Require(NK == 3 || NK == 6 || NK == 10 || NK == 15 || NK == 21 || NK == 28,
          "NK is a supported number of terms");
  Require(DMAX >= 0, "DMAX is not negative");
  Require(IsWeight(WX) && IsWeight(WY) && IsWeight(WI) && IsWeight(WV) && IsWeight(WB),
          "the weights are finite and not negative");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceReports();
  // The parameter file is read from the current directory.
  if (chdir(ScratchDir().c_str()) != 0) throw std::runtime_error("cannot enter " + ScratchDir());
  defaults = CurrentParameters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInputFile("KelvorParams.txt", std::string(reinterpret_cast<const char*>(data), size));
  if (RunToFatalReport(LoadParameters)) CheckParameters();
  // The reader leaves the file open, also after a report.
  CloseTextFile();
  SetParameters(defaults);
  return 0;
}
