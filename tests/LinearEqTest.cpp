/*
 * Checks that LUDecompose factors a square matrix into a LinearEq whose ALU and PIV fields LUSolve
 * then uses to overwrite a right-hand side with its solution in place. Matrices and vectors are
 * built with MatrixOf and VectorOf. Refusals are compared as the whole fatal report text captured
 * by FatalReportOf and built by Report, so both message and location must match. One decomposition
 * is expected to serve many solves unchanged.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "LinearEq.h"
#include "TestUtil.h"

namespace {

// Sizes the matrix from the outer count and the first row's length, so rows must be non-empty and
// of equal length.
Matrix<float> MatrixOf(const std::vector<std::vector<float>>& rows) {
  Matrix<float> m(static_cast<int32_t>(rows.size()), static_cast<int32_t>(rows[0].size()));
  for (int32_t i = 0; i < m.GetRows(); ++i) {
    for (int32_t j = 0; j < m.GetCols(); ++j) m(i, j) = rows[i][j];
  }
  return m;
}

Vector<float> VectorOf(const std::vector<float>& values) {
  Vector<float> v(static_cast<int32_t>(values.size()));
  for (int32_t i = 0; i < v.GetDims(); ++i) v[i] = values[i];
  return v;
}

// Tests compare whole strings, so the message, the location sentence and the trailing newline must
// all match.
std::string Report(const std::string& message, int line) {
  return message + "\nError detected at source file \"..\\src\\LinearEq\", line " +
         std::to_string(line) + ".\n";
}

std::string AssertionReport(const std::string& condition, int line) {
  return Report("assertion fail : " + condition, line);
}

const std::string getrfReport = Report("Cannot solve the linear eq; Error from GETRF", 109);

}  // namespace

// Row-major, x + 2y = 5 and 3x + 4y = 6 give (-4, 4.5); the transpose would give (-1, 2), so these
// values show which layout is solved.
TEST(LinearEqTest, SolvesTheRowMajorSystemNotItsTranspose) {
  const LinearEq<float> lu = LUDecompose(MatrixOf({{1, 2}, {3, 4}}));
  Vector<float> b = VectorOf({5, 6});
  LUSolve(lu, b);
  EXPECT_FLOAT_EQ(b[0], -4.0f);
  EXPECT_FLOAT_EQ(b[1], 4.5f);
}

TEST(LinearEqTest, FactorsAreReusedUnchangedForEverySolve) {
  const Matrix<float> a = MatrixOf({{4, -2, 1}, {-2, 4, -2}, {1, -2, 4}});
  const LinearEq<float> lu = LUDecompose(a);
  // Copies taken before solving, so the loop can show that LUSolve reads the factors and pivots
  // without writing them.
  const Matrix<float> factors = lu.ALU;
  const Vector<int32_t> pivots = lu.PIV;
  Vector<float> first = VectorOf({11, -16, 17});
  Vector<float> second = VectorOf({11, -16, 17});
  LUSolve(lu, first);
  LUSolve(lu, second);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i], second[i]);
    EXPECT_EQ(lu.PIV[i], pivots[i]);
    for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(lu.ALU(i, j), factors(i, j));
  }
  // A x = b with x = (1, -2, 3).
  const float expected[] = {1, -2, 3};
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(first[i], expected[i], 1e-5f);
}

TEST(LinearEqTest, LargerSystemsLeaveTheInObjectBuffer) {
  // 5 x 5 diagonally dominant: factors and pivots take heap blocks; the solution is exact enough.
  const int32_t n = 5;
  Matrix<float> a(n, n);
  Vector<float> b(n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) a(i, j) = i == j ? 10.0f : static_cast<float>(i - j);
  }
  // b starts at zeros, so b = A (1, 2, ..., n) and the expected solution is x_i = i + 1; row 0
  // gives 10 - 2 - 6 - 12 - 20 = -30.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) b[i] += a(i, j) * static_cast<float>(j + 1);
  }
  const LinearEq<float> lu = LUDecompose(a);
  LUSolve(lu, b);
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(b[i], static_cast<float>(i + 1), 1e-5f);
}

TEST(LinearEqTest, NonSquareMatrixIsRefusedBeforeFactoring) {
  EXPECT_EQ(FatalReportOf([] { LUDecompose(Matrix<float>(3, 4)); }),
            AssertionReport("A.IsSquare()", 100));
}

TEST(LinearEqTest, SingularAndNearSingularMatricesAreRefused) {
  const std::vector<std::vector<std::vector<float>>> cases = {
      {{0, 0}, {0, 0}},           // zero pivot met by the factorisation
      {{1, 2}, {2, 4}},           // exactly singular
      {{1, 1}, {1, 1.0000001f}},  // non-zero pivots, condition about 4e7
      {{1e-30f, 0}, {0, 1}},      // badly scaled
      {{1, 0}, {0, std::numeric_limits<float>::quiet_NaN()}},
  };
  for (const auto& rows : cases) {
    const Matrix<float> a = MatrixOf(rows);
    // Printing rows[1][1] tells which case failed.
    EXPECT_EQ(FatalReportOf([&] { LUDecompose(a); }), getrfReport) << rows[1][1];
  }
}

TEST(LinearEqTest, IllConditionedButSolvableMatrixIsAccepted) {
  // Reciprocal condition about 2.5e-6: poor, yet well above the single-precision epsilon.
  Vector<float> b = VectorOf({2, 2.00001f});
  // The exact solution is (1, 1); the tolerance absorbs the rounding of 1.00001 and 2.00001 to
  // float.
  LUSolve(LUDecompose(MatrixOf({{1, 1}, {1, 1.00001f}})), b);
  EXPECT_NEAR(b[0], 1.0f, 0.05f);
  EXPECT_NEAR(b[1], 1.0f, 0.05f);
}

TEST(LinearEqTest, SolveChecksTheSizesOfTheFactors) {
  const LinearEq<float> lu = LUDecompose(MatrixOf({{1, 2}, {3, 4}}));
  // Three elements against 2 x 2 factors, so N = 3 differs from the factor rows.
  Vector<float> tooLong(3);
  EXPECT_EQ(FatalReportOf([&] { LUSolve(lu, tooLong); }),
            AssertionReport("ALU.ALU.GetRows() == N", 122));

  LinearEq<float> empty;
  Vector<float> b(2);
  EXPECT_EQ(FatalReportOf([&] { LUSolve(empty, b); }),
            AssertionReport("ALU.ALU.GetRows() == N", 122));

  LinearEq<float> notSquare;
  // A 2 x 3 factor matrix has the right row count for N = 2, so the squareness report is expected.
  notSquare.ALU.Allocate(2, 3);
  EXPECT_EQ(FatalReportOf([&] { LUSolve(notSquare, b); }),
            AssertionReport("ALU.ALU.IsSquare()", 121));

  LinearEq<float> missingPivots;
  missingPivots.ALU = lu.ALU;
  // Square factors copied from lu but only one pivot, so only the pivot count check should fail.
  missingPivots.PIV.Allocate(1);
  EXPECT_EQ(FatalReportOf([&] { LUSolve(missingPivots, b); }),
            AssertionReport("ALU.PIV.GetDims() == N", 123));
}

TEST(LinearEqTest, AssignmentGivesAnEmptyObjectTheFactors) {
  LinearEq<float> lu;
  lu = LUDecompose(MatrixOf({{1, 2}, {3, 4}}));
  ASSERT_EQ(lu.ALU.GetRows(), 2);
  ASSERT_EQ(lu.PIV.GetDims(), 2);
  Vector<float> b = VectorOf({5, 6});
  LUSolve(lu, b);
  EXPECT_FLOAT_EQ(b[0], -4.0f);
  EXPECT_FLOAT_EQ(b[1], 4.5f);
}
