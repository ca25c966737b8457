/*
 * Passes the single-precision LU factor, solve and condition-estimate wrappers of LinearEq.h
 * straight to LAPACK, adding the hidden character lengths and the workspace that its routines
 * need.
 */
#include "LinearEq.h"

#include <cstddef>

// LAPACK's routines, with the hidden lengths of their character arguments that Fortran passes
// after all others.
extern "C" {
void sgetrf_(const int32_t* m, const int32_t* n, float* a, const int32_t* lda, int32_t* ipiv,
             int32_t* info);
void sgetrs_(const char* trans, const int32_t* n, const int32_t* nrhs, const float* a,
             const int32_t* lda, const int32_t* ipiv, float* b, const int32_t* ldb, int32_t* info,
             size_t transLength);
void sgecon_(const char* norm, const int32_t* n, const float* a, const int32_t* lda,
             const float* anorm, float* rcond, float* work, int32_t* iwork, int32_t* info,
             size_t normLength);
}

void GETRF(const int32_t* m, const int32_t* n, float* a, const int32_t* lda, int32_t* ipiv,
           int32_t* info) {
  sgetrf_(m, n, a, lda, ipiv, info);
}

void GETRS(const char* trans, const int32_t* n, const int32_t* nrhs, const float* a,
           const int32_t* lda, const int32_t* ipiv, float* b, const int32_t* ldb, int32_t* info) {
  // trans is a single letter, so its hidden length is 1; GECON passes the same for norm.
  sgetrs_(trans, n, nrhs, a, lda, ipiv, b, ldb, info, 1);
}

void GECON(const char* norm, const int32_t* n, const float* a, const int32_t* lda,
           const float* anorm, float* rcond, int32_t* info) {
  // sgecon needs a float workspace of 4n elements and an integer one of n; both are zeroed by
  // Allocate and freed when GECON returns.
  Vector<float> work(4 * *n);
  Vector<int32_t> iwork(*n);
  sgecon_(norm, n, a, lda, anorm, rcond, work.Data(), iwork.Data(), info, 1);
}
