/*
 * Calls InstallFatalExit first, then exits with whatever status KelvorMain returns.
 */
#include "Etc.h"
#include "Kelvor.h"

int main(int argc, char** argv) {
  InstallFatalExit();
  return KelvorMain(argc, argv);
}
