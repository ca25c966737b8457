// LU-factored square systems, solved for one right-hand side after another through LAPACK.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "Etc.h"
#include "Matrix.h"

// Thin wrappers of LAPACK's single-precision routines; every argument by address, as LAPACK
// takes them.
void GETRF(const int32_t* m, const int32_t* n, float* a, const int32_t* lda, int32_t* ipiv,
           int32_t* info);
void GETRS(const char* trans, const int32_t* n, const int32_t* nrhs, const float* a,
           const int32_t* lda, const int32_t* ipiv, float* b, const int32_t* ldb, int32_t* info);
// Estimates the reciprocal condition number, in the 1-norm, from the factors of GETRF.
void GECON(const char* norm, const int32_t* n, const float* a, const int32_t* lda,
           const float* anorm, float* rcond, int32_t* info);

// Ends the run with the assertion report when the condition does not hold.
#define LINEAR_EQ_ASSERT(condition, srcLine)                                                 \
  do {                                                                                       \
    if (!(condition)) FatalError(srcLinearEq, srcLine, "assertion fail :", " ", #condition); \
  } while (false)

// The LU factors of a square matrix, as LAPACK leaves them, with the pivot indices.
// LAPACK reads the row-major matrix column by column, so ALU holds the factors of its transpose.
template <class T>
struct LinearEq {
  Matrix<T> ALU;
  Vector<int32_t> PIV;
};

// The 1-norm of the matrix as LAPACK sees it (column-major): the largest row sum of magnitudes
// of the row-major matrix.
template <class T>
T LapackOneNorm(const Matrix<T>& A) {
  T norm = 0;
  for (int32_t i = 0; i < A.GetRows(); ++i) {
    T sum = 0;
    for (int32_t j = 0; j < A.GetCols(); ++j) sum += std::abs(A(i, j));
    if (sum > norm || std::isnan(sum)) norm = sum;  // a NaN stays, so the check below fails
  }
  return norm;
}

// Factors A. A singular matrix, or one too ill-conditioned for the precision of T to give a
// meaningful solution, ends the run.
template <class T>
LinearEq<T> LUDecompose(const Matrix<T>& A) {
  LINEAR_EQ_ASSERT(A.IsSquare(), 100);
  int32_t N = A.GetRows();
  LinearEq<T> result;
  result.ALU = A;
  result.PIV.Allocate(N);
  int32_t info = 0;
  GETRF(&N, &N, result.ALU.Data(), &N, result.PIV.Data(), &info);
  if (info == 0) {
    const T anorm = LapackOneNorm(A);
    T rcond = 0;
    GECON("1", &N, result.ALU.Data(), &N, &anorm, &rcond, &info);
    if (!(rcond >= std::numeric_limits<T>::epsilon())) info = 1;
  }
  if (info != 0) FatalError(srcLinearEq, 109, "Cannot solve the linear eq; Error from GETRF");
  return result;
}

// Solves A x = b with the factors of A; b is overwritten with x.
template <class T>
void LUSolve(const LinearEq<T>& ALU, Vector<T>& b) {
  int32_t N = b.GetDims();
  int32_t nrhs = 1;
  LINEAR_EQ_ASSERT(ALU.ALU.IsSquare(), 121);
  LINEAR_EQ_ASSERT(ALU.ALU.GetRows() == N, 122);
  LINEAR_EQ_ASSERT(ALU.PIV.GetDims() == N, 123);
  int32_t info = 0;
  GETRS("T", &N, &nrhs, ALU.ALU.Data(), &N, ALU.PIV.Data(), b.Data(), &N, &info);
  if (info != 0) FatalError(srcLinearEq, 126, "Cannot solve the linear eq; Error from GETRS");
}
