/*
 * Exercises Vector, Matrix and Array2D storage and the cross-faded joins built on Matrix. Small
 * objects are expected to keep their elements in a buffer inside the object and larger ones on the
 * heap, which UsesInObjectBuffer detects by address. Fresh storage should read as zeros, and
 * assignment should take the source's shape only when the target is empty. Allocation failures are
 * captured with FatalReportOf and compared as full report text. The join tests check each blended
 * element exactly, against weights worked out the way the joins are expected to apply them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Matrix.h"
#include "TestUtil.h"

// Under AddressSanitizer, let a failed allocation return null as it does in the plain build, so
// that the allocation reports can be tested.
extern "C" const char* __asan_default_options() {
  // Returning null lets a failed allocation reach the code's own report instead of stopping inside
  // the sanitizer.
  return "allocator_may_return_null=1";
}

namespace {

// True when the object's elements live in its own in-object buffer.
template <class Object>
bool UsesInObjectBuffer(const Object& object) {
  // Elements whose address falls within [&object, &object + sizeof(Object)) can only be the
  // object's own buffer; a heap block lies outside it.
  const auto* begin = reinterpret_cast<const unsigned char*>(&object);
  const auto* elements = reinterpret_cast<const unsigned char*>(object.Data());
  return elements >= begin && elements < begin + sizeof(Object);
}

Matrix<float> MatrixOf(const std::vector<std::vector<float>>& rows) {
  Matrix<float> m(static_cast<int32_t>(rows.size()), static_cast<int32_t>(rows[0].size()));
  for (int32_t i = 0; i < m.GetRows(); ++i) {
    for (int32_t j = 0; j < m.GetCols(); ++j) m(i, j) = rows[i][j];
  }
  return m;
}

// A rows x cols matrix whose element (i, j) is 1000 * tag + 100 * i + j.
Matrix<float> Numbered(int32_t rows, int32_t cols, int32_t tag) {
  Matrix<float> m(rows, cols);
  for (int32_t i = 0; i < rows; ++i) {
    // The tag tells apart matrices of one shape: Numbered(4, 5, 2)(3, 4) is 2000 + 300 + 4 = 2304.
    for (int32_t j = 0; j < cols; ++j) m(i, j) = static_cast<float>(1000 * tag + 100 * i + j);
  }
  return m;
}

std::vector<float> RowOf(const Matrix<float>& m, int32_t i) {
  std::vector<float> row;
  for (int32_t j = 0; j < m.GetCols(); ++j) row.push_back(m(i, j));
  return row;
}

std::string AllocationReport(int line) {
  return "Allocation error.\nError detected at source file \"..\\src\\Matrix\", line " +
         std::to_string(line) + ".\n";
}

// The report of f, without the warning that AddressSanitizer prints first.
std::string AllocationReportOf(const std::function<void()>& f) {
  const std::string err = FatalReportOf(f);
  // The sanitizer warning starts with "==", so in that case everything up to and including the
  // first newline is dropped.
  return err.rfind("==", 0) == 0 ? err.substr(err.find('\n') + 1) : err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Vector and Matrix

TEST(MatrixTest, SmallObjectsUseTheInObjectBufferLargerOnesTheHeap) {
  struct Case {
    int32_t rows;
    int32_t cols;
    bool inObject;
  };
  // 1 x 18 and 3 x 6 hold 18 floats and stay in the object, while 19 and 20 elements go to the
  // heap; 0 x 0 stays in the object yet counts as allocated.
  const Case cases[] = {{1, 18, true}, {1, 19, false}, {3, 6, true}, {5, 4, false}, {0, 0, true}};
  for (const Case& c : cases) {
    Vector<float> v(c.rows * c.cols);
    Matrix<float> m(c.rows, c.cols);
    EXPECT_EQ(UsesInObjectBuffer(v), c.inObject) << c.rows << " x " << c.cols;
    EXPECT_EQ(UsesInObjectBuffer(m), c.inObject) << c.rows << " x " << c.cols;
    EXPECT_FALSE(v.IsEmpty());
    EXPECT_FALSE(m.IsEmpty());
    for (int32_t i = 0; i < v.GetDims(); ++i) EXPECT_EQ(v[i], 0.0f);
    for (int32_t i = 0; i < c.rows; ++i) {
      for (int32_t j = 0; j < c.cols; ++j) EXPECT_EQ(m(i, j), 0.0f);
    }
  }
}

TEST(MatrixTest, AllocateClearsWhateverTheStorageHeld) {
  // Storage reused from a freed block must still read as zeros.
  for (int round = 0; round < 2; ++round) {
    Matrix<float> m;
    m.Allocate(30, 30);
    for (int32_t i = 0; i < 30; ++i) {
      for (int32_t j = 0; j < 30; ++j) {
        ASSERT_EQ(m(i, j), 0.0f);
        m(i, j) = 7.0f;
      }
    }
  }
}

TEST(MatrixTest, AssignmentToAnEmptyObjectTakesTheSourceShape) {
  const Matrix<float> source = Numbered(4, 5, 1);
  Matrix<float> target;
  ASSERT_TRUE(target.IsEmpty());
  target = source;
  ASSERT_EQ(target.GetRows(), 4);
  ASSERT_EQ(target.GetCols(), 5);
  const float* storage = target.Data();
  // Same shape as the target, so the elements are copied into the existing storage and Data()
  // keeps its address.
  target = Numbered(4, 5, 2);
  EXPECT_EQ(target.Data(), storage);
  // 2304 comes from the new source while source still holds 1304, so assignment copied rather than
  // shared.
  EXPECT_EQ(target(3, 4), 2304.0f);
  EXPECT_EQ(source(3, 4), 1304.0f);

  Vector<float> v;
  v = source.ExtractRow(2);
  ASSERT_EQ(v.GetDims(), 5);
  // ExtractRow(2)[4] is 1000 + 200 + 4 = 1204.
  EXPECT_EQ(v[4], 1204.0f);
}

TEST(MatrixTest, ObjectWithStorageForNoElementsIsNotEmpty) {
  Vector<float> v;
  // Allocate(0) marks the object as allocated with no elements, so it is not empty and its data
  // points into the in-object buffer.
  v.Allocate(0);
  EXPECT_FALSE(v.IsEmpty());
  EXPECT_TRUE(UsesInObjectBuffer(v));
  Vector<float> three(3);
  v = three;  // copies nothing: the target keeps its size
  EXPECT_EQ(v.GetDims(), 0);
}

TEST(MatrixTest, CopiesKeepTheirOwnStorageAndEmptiness) {
  Vector<float> empty;
  Vector<float> copyOfEmpty(empty);
  EXPECT_TRUE(copyOfEmpty.IsEmpty());
  copyOfEmpty = Vector<float>(20);  // still takes the size of what it is assigned
  EXPECT_EQ(copyOfEmpty.GetDims(), 20);

  Matrix<float> emptyMatrix;
  Matrix<float> copyOfEmptyMatrix(emptyMatrix);
  EXPECT_TRUE(copyOfEmptyMatrix.IsEmpty());

  // n = 3 fits the in-object buffer and n = 30 does not; in both cases copy and moved must have
  // separate storage, and the last element is n - 1.
  for (int32_t n : {3, 30}) {
    Matrix<float> original = Numbered(1, n, 0);
    Matrix<float> copy(original);
    Matrix<float> moved(std::move(original));
    EXPECT_NE(copy.Data(), moved.Data());
    EXPECT_EQ(UsesInObjectBuffer(copy), n <= 18);
    EXPECT_EQ(UsesInObjectBuffer(moved), n <= 18);
    EXPECT_EQ(copy(0, n - 1), static_cast<float>(n - 1));
    EXPECT_EQ(moved(0, n - 1), static_cast<float>(n - 1));
  }
}

TEST(MatrixTest, VectorAddAtChangesOnlyItsRange) {
  Vector<float> v(6);
  Vector<float> part(3);
  for (int32_t i = 0; i < 3; ++i) part[i] = static_cast<float>(i + 1);
  // AddAt returns the vector itself, so chaining adds part twice at offset 2: elements 2 to 4
  // become 2 * (1, 2, 3) and the rest stay zero.
  Vector<float>& result = v.AddAt(2, part).AddAt(2, part);
  EXPECT_EQ(&result, &v);
  const float expected[] = {0, 0, 2, 4, 6, 0};
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(v[i], expected[i]) << i;
}

TEST(MatrixTest, MatrixAddAtScaleAndSubMatrix) {
  Matrix<float> m(4, 5);
  // Half the block is [[1,2,3],[4,5,6]], placed at row 1, column 2; the 1 x 1 add at (2, 4) then
  // lifts 6 to 7.
  m.AddAt(1, 2, 0.5f * MatrixOf({{2, 4, 6}, {8, 10, 12}}));
  m.AddAt(2, 4, MatrixOf({{1}}));
  EXPECT_EQ(RowOf(m, 0), std::vector<float>({0, 0, 0, 0, 0}));
  EXPECT_EQ(RowOf(m, 1), std::vector<float>({0, 0, 1, 2, 3}));
  EXPECT_EQ(RowOf(m, 2), std::vector<float>({0, 0, 4, 5, 7}));
  EXPECT_EQ(RowOf(m, 3), std::vector<float>({0, 0, 0, 0, 0}));

  const Matrix<float> tall = Numbered(40, 7, 0);
  // SubMatrix(r, c) keeps rows from r and columns from c to the end: from row 32 of 40 that is 8 x
  // 7 with (0, 0) = 3200 and (7, 6) = 3906, and SubMatrix(1, 5)(0, 1) is element (1, 6) = 106.
  const Matrix<float> last8 = tall.SubMatrix(32, 0);
  ASSERT_EQ(last8.GetRows(), 8);
  ASSERT_EQ(last8.GetCols(), 7);
  EXPECT_EQ(last8(0, 0), 3200.0f);
  EXPECT_EQ(last8(7, 6), 3906.0f);
  EXPECT_EQ(tall.SubMatrix(1, 5)(0, 1), 106.0f);
  // Starting at the last row leaves a 0 x 7 matrix rather than failing.
  const Matrix<float> none = tall.SubMatrix(40, 0);
  EXPECT_EQ(none.GetRows(), 0);
  EXPECT_EQ(none.GetCols(), 7);
}

TEST(MatrixTest, ExtractRowsAndColumns) {
  const Matrix<float> m = Numbered(3, 4, 0);
  const Vector<float> column = m.ExtractColumn(2);
  ASSERT_EQ(column.GetDims(), 3);
  // Column 2's element 2 is m(2, 2) = 202; row 1's element 3 below is m(1, 3) = 103.
  EXPECT_EQ(column[2], 202.0f);
  const Vector<float> row = m.ExtractRow(1);
  ASSERT_EQ(row.GetDims(), 4);
  EXPECT_EQ(row[3], 103.0f);
  // A matrix with zero rows or zero columns yields a vector of zero elements.
  EXPECT_EQ(Matrix<float>(0, 4).ExtractColumn(1).GetDims(), 0);
  EXPECT_EQ(Matrix<float>(3, 0).ExtractRow(1).GetDims(), 0);
}

TEST(MatrixTest, FailedAllocationsAreReported) {
  // 2^62 and 2^60 bytes: valid sizes that no machine can hold.
  constexpr int32_t huge = 1 << 30;
  // The temporaries are built only for their allocation, which is expected to end in the fatal
  // allocation report.
  EXPECT_EQ(AllocationReportOf([] { Matrix<float>(huge, huge); }), AllocationReport(490));
  EXPECT_EQ(AllocationReportOf([] { Array2D<unsigned char>(huge, huge); }), AllocationReport(297));
}

// ---------------------------------------------------------------------------------------------
// Array2D

TEST(MatrixTest, Array2DIsRowMajor) {
  Array2D<unsigned char> a(3, 5);
  // Filling the flat storage with 0 to 14 shows that (i, j) sits at i * 5 + j: (2, 4) is 14 and
  // (1, 0) is 5.
  for (int32_t i = 0; i < 15; ++i) a.Data()[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(a(2, 4), 14);
  EXPECT_EQ(a(1, 0), 5);
  EXPECT_EQ(&a(2, 4), a.Data() + 14);
}

TEST(MatrixTest, Array2DOfVectorsStartsEmptyAndOwnsAssignedVectors) {
  Array2D<Vector<float>> grid(2, 3);
  for (int32_t i = 0; i < 2; ++i) {
    for (int32_t j = 0; j < 3; ++j) EXPECT_TRUE(grid(i, j).IsEmpty());
  }
  Vector<float> coefficients(750);
  coefficients[749] = 5.0f;
  // Assigning into the empty cell takes the 750-element size and copies into the cell's own
  // storage, so the Data pointers differ.
  grid(1, 2) = coefficients;
  EXPECT_EQ(grid(1, 2).GetDims(), 750);
  EXPECT_EQ(grid(1, 2)[749], 5.0f);
  EXPECT_NE(grid(1, 2).Data(), coefficients.Data());
  EXPECT_TRUE(grid(0, 0).IsEmpty());
  // The grid's destructor frees the 750 elements (the leak check would say otherwise).
}

TEST(MatrixTest, Array2DWithoutElementsHasStorage) {
  Array2D<float> noRows(0, 4);
  Array2D<float> noColumns(4, 0);
  // Zero rows or zero columns still count as allocated, unlike a default-constructed Array2D.
  EXPECT_FALSE(noRows.IsEmpty());
  EXPECT_FALSE(noColumns.IsEmpty());
  Array2D<float> unallocated;
  EXPECT_TRUE(unallocated.IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Cross-faded joins

TEST(MatrixTest, FadeJoinHBlendsTheOverlap) {
  const Matrix<float> ones = MatrixOf({{1, 1, 1}});
  const Matrix<float> twos = MatrixOf({{2, 2, 2}});
  // Overlap 1 gives width 3 + 3 - 1 = 5, with the shared column weighted 1/2 each: 0.5 * 1 + 0.5 *
  // 2 = 1.5.
  EXPECT_EQ(RowOf(FadeJoinH(ones, twos, 1), 0), std::vector<float>({1, 1, 1.5f, 2, 2}));

  // Weights 1/4, 2/4, 3/4 for the right matrix over an overlap of 3.
  const Matrix<float> zeros = MatrixOf({{0, 0, 0}});
  const Matrix<float> fours = MatrixOf({{4, 4, 4}});
  EXPECT_EQ(RowOf(FadeJoinH(zeros, fours, 3), 0), std::vector<float>({1, 2, 3}));

  // Overlap 0 joins the rows end to end into six columns with nothing blended.
  EXPECT_EQ(RowOf(FadeJoinH(ones, twos, 0), 0), std::vector<float>({1, 1, 1, 2, 2, 2}));
}

TEST(MatrixTest, FadeWeightsAreRoundedFromDoublePrecision) {
  // Overlap 2: weights 2/3 and 1/3 at position 0 and 1/3, 2/3 at position 1, each rounded to
  // single precision from the double quotient, then one product per part and a float sum.
  const Matrix<float> left = MatrixOf({{0, 3, 3}});
  const Matrix<float> right = MatrixOf({{7, 7, 0}});
  // Position 0 pairs left column 1 with right column 0, and position 1 pairs left column 2 with
  // right column 1; the expected values repeat the same float rounding so EXPECT_EQ can compare
  // exactly.
  const Matrix<float> joined = FadeJoinH(left, right, 2);
  const float w1 = static_cast<float>(1.0 / 3.0);
  const float w2 = static_cast<float>(2.0 / 3.0);
  const float l1 = static_cast<float>(1.0 - 1.0 / 3.0);
  const float l2 = static_cast<float>(1.0 - 2.0 / 3.0);
  EXPECT_EQ(RowOf(joined, 0),
            std::vector<float>({0, l1 * 3.0f + w1 * 7.0f, l2 * 3.0f + w2 * 7.0f, 0}));
}

TEST(MatrixTest, FadeJoinVBlendsRows) {
  const Matrix<float> top = MatrixOf({{1, 10}, {1, 10}});
  const Matrix<float> bottom = MatrixOf({{3, 30}, {3, 30}, {5, 50}});
  // Overlap 0 stacks 2 + 3 = 5 rows, the top rows unchanged, then the bottom rows.
  const Matrix<float> stacked = FadeJoinV(top, bottom, 0);
  ASSERT_EQ(stacked.GetRows(), 5);
  EXPECT_EQ(RowOf(stacked, 1), std::vector<float>({1, 10}));
  EXPECT_EQ(RowOf(stacked, 2), std::vector<float>({3, 30}));

  // Overlap 1 blends top's last row with bottom's first at 1/2 each, (1, 10) and (3, 30) giving
  // (2, 20), for 2 + 3 - 1 = 4 rows.
  const Matrix<float> faded = FadeJoinV(top, bottom, 1);
  ASSERT_EQ(faded.GetRows(), 4);
  EXPECT_EQ(RowOf(faded, 0), std::vector<float>({1, 10}));
  EXPECT_EQ(RowOf(faded, 1), std::vector<float>({2, 20}));
  EXPECT_EQ(RowOf(faded, 2), std::vector<float>({3, 30}));
  EXPECT_EQ(RowOf(faded, 3), std::vector<float>({5, 50}));
}

TEST(MatrixTest, FadeJoinVOfAStripTailBlendsEveryTopRow) {
  Matrix<float> top(8, 3);
  Matrix<float> bottom(40, 3);
  for (int32_t j = 0; j < 3; ++j) {
    for (int32_t i = 0; i < 8; ++i) top(i, j) = 9.0f;
    for (int32_t i = 0; i < 40; ++i) bottom(i, j) = static_cast<float>(i);
  }
  // An overlap equal to top's height blends all 8 top rows into bottom's first 8, so the result
  // keeps bottom's 40 rows.
  const Matrix<float> faded = FadeJoinV(top, bottom, 8);
  ASSERT_EQ(faded.GetRows(), 40);
  for (int32_t e = 0; e < 8; ++e) {
    // Bottom's weight for row e is (e + 1) / 9, so even row 0 moves off 9: 8/9 * 9 + 1/9 * 0 = 8.
    const double w = (e + 1) / 9.0;
    const float expected = static_cast<float>(1.0 - w) * 9.0f + static_cast<float>(w) * e;
    EXPECT_EQ(faded(e, 2), expected) << e;
    EXPECT_NE(faded(e, 2), 9.0f) << e;
  }
  for (int32_t i = 8; i < 40; ++i) EXPECT_EQ(faded(i, 0), static_cast<float>(i));
}

TEST(MatrixTest, JoinTilesHPlacesAndBlendsTiles) {
  const Matrix<float> tiles[] = {Numbered(40, 80, 1), Numbered(40, 80, 2), Numbered(40, 80, 3)};
  // Two 80-wide tiles overlapping by 16 give 144 columns: 0 to 63 from tile 0 alone, 64 to 79
  // blending tile 0's columns 64 to 79 with tile 1's 0 to 15, and 80 to 143 from tile 1's columns
  // 16 to 79.
  const Matrix<float> two = JoinTilesH(tiles, 2, 16);
  ASSERT_EQ(two.GetRows(), 40);
  ASSERT_EQ(two.GetCols(), 144);
  for (int32_t i : {0, 39}) {
    for (int32_t j = 0; j < 64; ++j) EXPECT_EQ(two(i, j), tiles[0](i, j));
    for (int32_t e = 0; e < 16; ++e) {
      const FadeWeights w = FadeWeightsAt(e, 16);
      EXPECT_EQ(two(i, 64 + e), w.first * tiles[0](i, 64 + e) + w.second * tiles[1](i, e));
    }
    for (int32_t j = 80; j < 144; ++j) EXPECT_EQ(two(i, j), tiles[1](i, j - 64));
  }

  // Three tiles give 3 * 80 - 2 * 16 = 208 columns; tile 1 stands alone at 80 to 127, its seam
  // with tile 2 covers 128 to 143 (column 131 is step 3), and tile 2's columns 16 to 79 fill 144
  // to 207.
  const Matrix<float> three = JoinTilesH(tiles, 3, 16);
  ASSERT_EQ(three.GetCols(), 208);
  for (int32_t j = 80; j < 128; ++j) EXPECT_EQ(three(5, j), tiles[1](5, j - 64));
  const FadeWeights w = FadeWeightsAt(3, 16);
  EXPECT_EQ(three(5, 131), w.first * tiles[1](5, 67) + w.second * tiles[2](5, 3));
  for (int32_t j = 144; j < 208; ++j) EXPECT_EQ(three(5, j), tiles[2](5, j - 128));

  // A single tile has no seam, so the result is that tile unchanged.
  const Matrix<float> one = JoinTilesH(tiles, 1, 16);
  ASSERT_EQ(one.GetCols(), 80);
  for (int32_t j = 0; j < 80; ++j) EXPECT_EQ(one(20, j), tiles[0](20, j));
}
