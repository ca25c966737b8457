// Dense single-precision containers of the block-noise fit: Vector and Matrix with an in-object
// buffer for small sizes, the heap-only Array2D, and joins of matrices with a cross-faded overlap.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "Etc.h"

// Bytes of element storage held inside every Vector and Matrix object.
inline constexpr size_t localBytes = 72;

template <class T>
class Vector {
 public:
  Vector() = default;
  explicit Vector(int32_t n) { Allocate(n); }
  // A copy of an empty vector stays empty, so that a later assignment still takes a size.
  Vector(const Vector& source) {
    if (!source.IsEmpty()) *this = source;
  }
  Vector(Vector&& source) noexcept { TakeFrom(source); }
  ~Vector() { Release(); }

  // An empty target takes a temporary source's heap block instead of a copy of it; a target with
  // storage keeps it, as with any assignment.
  Vector& operator=(Vector&& source) noexcept {
    if (data == nullptr) {
      TakeFrom(source);
      return *this;
    }
    return *this = static_cast<const Vector&>(source);
  }

  // An empty target first takes the source's size; then the target's elements are copied.
  Vector& operator=(const Vector& source) {
    if (data == nullptr) Allocate(source.dims);
    if (dims > 0) std::memcpy(data, source.data, sizeof(T) * dims);
    return *this;
  }

  void Allocate(int32_t n) {
    dims = n;
    if (sizeof(T) * n <= localBytes) {
      data = LocalElements();
    } else {
      data = new (std::nothrow) T[n];
      if (data == nullptr) FatalError(srcMatrix, 681, "Allocation error.");
    }
    Zero();
  }

  void Zero() {
    for (int32_t i = 0; i < dims; ++i) data[i] = T(0);
  }

  int32_t GetDims() const { return dims; }
  bool IsEmpty() const { return data == nullptr; }
  T& operator[](int32_t i) { return data[i]; }
  const T& operator[](int32_t i) const { return data[i]; }
  T* Data() { return data; }
  const T* Data() const { return data; }

  // Adds v into elements offset .. offset + v.dims - 1.
  Vector& AddAt(int32_t offset, const Vector& v) {
    for (int32_t i = 0; i < v.dims; ++i) data[offset + i] += v.data[i];
    return *this;
  }

 private:
  T* LocalElements() { return reinterpret_cast<T*>(local); }

  void Release() {
    if (data != nullptr && data != LocalElements()) delete[] data;
    data = nullptr;
  }

  void TakeFrom(Vector& source) {
    if (source.data == nullptr) return;
    if (source.data == source.LocalElements()) {
      *this = source;
    } else {
      dims = source.dims;
      data = source.data;
      source.data = nullptr;
    }
  }

  int32_t dims = 0;
  T* data = nullptr;
  alignas(8) unsigned char local[localBytes];
};

template <class T>
class Matrix {
 public:
  Matrix() = default;
  Matrix(int32_t rows, int32_t cols) { Allocate(rows, cols); }
  // A copy of an empty matrix stays empty, so that a later assignment still takes a shape.
  Matrix(const Matrix& source) {
    if (!source.IsEmpty()) *this = source;
  }
  Matrix(Matrix&& source) noexcept { TakeFrom(source); }
  ~Matrix() { Release(); }

  // An empty target takes a temporary source's heap block instead of a copy of it; a target with
  // storage keeps it, as with any assignment.
  Matrix& operator=(Matrix&& source) noexcept {
    if (data == nullptr) {
      TakeFrom(source);
      return *this;
    }
    return *this = static_cast<const Matrix&>(source);
  }

  // An empty target first takes the source's shape; then the target's elements are copied.
  Matrix& operator=(const Matrix& source) {
    if (data == nullptr) Allocate(source.rows, source.cols);
    if (Count() > 0) std::memcpy(data, source.data, sizeof(T) * Count());
    return *this;
  }

  void Allocate(int32_t nRows, int32_t nCols) {
    rows = nRows;
    cols = nCols;
    const size_t count = Count();
    if (sizeof(T) * count <= localBytes) {
      data = LocalElements();
    } else {
      data = new (std::nothrow) T[count];
      if (data == nullptr) FatalError(srcMatrix, 490, "Allocation error.");
    }
    for (size_t i = 0; i < count; ++i) data[i] = T(0);
  }

  bool IsSquare() const { return rows == cols; }
  int32_t GetRows() const { return rows; }
  int32_t GetCols() const { return cols; }
  bool IsEmpty() const { return data == nullptr; }
  T& operator()(int32_t i, int32_t j) { return data[static_cast<size_t>(i) * cols + j]; }
  const T& operator()(int32_t i, int32_t j) const {
    return data[static_cast<size_t>(i) * cols + j];
  }
  T* Data() { return data; }
  const T* Data() const { return data; }

  // Adds m into the block whose top-left element is (row0, col0).
  Matrix& AddAt(int32_t row0, int32_t col0, const Matrix& m) {
    for (int32_t i = 0; i < m.rows; ++i) {
      for (int32_t j = 0; j < m.cols; ++j) (*this)(row0 + i, col0 + j) += m(i, j);
    }
    return *this;
  }

  // The lower right part from (row0, col0) to the end.
  Matrix SubMatrix(int32_t row0, int32_t col0) const {
    Matrix result(rows - row0, cols - col0);
    for (int32_t i = 0; i < result.rows; ++i) {
      for (int32_t j = 0; j < result.cols; ++j) result(i, j) = (*this)(row0 + i, col0 + j);
    }
    return result;
  }

  Vector<T> ExtractColumn(int32_t j) const {
    Vector<T> result(rows);
    for (int32_t i = 0; i < rows; ++i) result[i] = (*this)(i, j);
    return result;
  }

  Vector<T> ExtractRow(int32_t i) const {
    Vector<T> result(cols);
    for (int32_t j = 0; j < cols; ++j) result[j] = (*this)(i, j);
    return result;
  }

 private:
  size_t Count() const { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }
  T* LocalElements() { return reinterpret_cast<T*>(local); }

  void Release() {
    if (data != nullptr && data != LocalElements()) delete[] data;
    data = nullptr;
  }

  void TakeFrom(Matrix& source) {
    if (source.data == nullptr) return;
    if (source.data == source.LocalElements()) {
      *this = source;
    } else {
      rows = source.rows;
      cols = source.cols;
      data = source.data;
      source.data = nullptr;
    }
  }

  int32_t rows = 0;
  int32_t cols = 0;
  T* data = nullptr;
  alignas(8) unsigned char local[localBytes];
};

// x times every element, each product in single precision.
inline Matrix<float> operator*(float x, const Matrix<float>& m) {
  Matrix<float> result(m.GetRows(), m.GetCols());
  for (int32_t i = 0; i < m.GetRows(); ++i) {
    for (int32_t j = 0; j < m.GetCols(); ++j) result(i, j) = x * m(i, j);
  }
  return result;
}

// Heap-only row-major 2-D array; elements are default-constructed, not cleared.
template <class T>
class Array2D {
 public:
  Array2D() = default;
  Array2D(int32_t nRows, int32_t nCols) { Allocate(nRows, nCols); }
  Array2D(const Array2D&) = delete;
  Array2D& operator=(const Array2D&) = delete;
  ~Array2D() {
    delete[] data;
    data = nullptr;
  }

  void Allocate(int32_t nRows, int32_t nCols) {
    rows = nRows;
    cols = nCols;
    data = new (std::nothrow) T[static_cast<size_t>(nRows) * static_cast<size_t>(nCols)];
    if (data == nullptr) FatalError(srcMatrix, 297, "Allocation error.");
  }

  int32_t GetRows() const { return rows; }
  int32_t GetCols() const { return cols; }
  bool IsEmpty() const { return data == nullptr; }
  T& operator()(int32_t i, int32_t j) { return data[static_cast<size_t>(i) * cols + j]; }
  const T& operator()(int32_t i, int32_t j) const {
    return data[static_cast<size_t>(i) * cols + j];
  }
  T* Data() { return data; }
  const T* Data() const { return data; }

 private:
  T* data = nullptr;
  int32_t rows = 0;
  int32_t cols = 0;
};

// Cross-fade weights at position e of an overlap of width ov: the first part's and the second's.
struct FadeWeights {
  float first;
  float second;
};

inline FadeWeights FadeWeightsAt(int32_t e, int32_t ov) {
  const double w = static_cast<double>(e + 1) / static_cast<double>(ov + 1);
  return {static_cast<float>(1.0 - w), static_cast<float>(w)};
}

template <class T>
T Blend(const FadeWeights& weights, T first, T second) {
  return weights.first * first + weights.second * second;
}

// Copies count columns of source from column first on into result from column dest on.
template <class T>
void CopyColumns(Matrix<T>& result, int32_t dest, const Matrix<T>& source, int32_t first,
                 int32_t count) {
  if (count <= 0) return;
  for (int32_t i = 0; i < result.GetRows(); ++i) {
    std::memcpy(&result(i, dest), &source(i, first), sizeof(T) * count);
  }
}

// Writes into the ov columns of result from column dest on the cross-fade of the ov columns of
// left from column leftFirst on with the first ov columns of right.
template <class T>
void FadeColumns(Matrix<T>& result, int32_t dest, const Matrix<T>& left, int32_t leftFirst,
                 const Matrix<T>& right, int32_t ov) {
  std::vector<FadeWeights> weights;
  for (int32_t e = 0; e < ov; ++e) weights.push_back(FadeWeightsAt(e, ov));
  for (int32_t i = 0; i < result.GetRows(); ++i) {
    for (int32_t e = 0; e < ov; ++e) {
      result(i, dest + e) = Blend(weights[e], left(i, leftFirst + e), right(i, e));
    }
  }
}

// left and right side by side, the last ov columns of left cross-faded with the first ov of right.
template <class T>
Matrix<T> FadeJoinH(const Matrix<T>& left, const Matrix<T>& right, int32_t ov) {
  const int32_t leftCols = left.GetCols();
  Matrix<T> result(left.GetRows(), leftCols + right.GetCols() - ov);
  CopyColumns(result, 0, left, 0, leftCols - ov);
  FadeColumns(result, leftCols - ov, left, leftCols - ov, right, ov);
  CopyColumns(result, leftCols, right, ov, right.GetCols() - ov);
  return result;
}

// Writes into the ov rows of result from row dest on the cross-fade of the ov rows of top from
// row topFirst on with the first ov rows of bottom. result may be bottom itself, with dest 0.
template <class T>
void FadeRows(Matrix<T>& result, int32_t dest, const Matrix<T>& top, int32_t topFirst,
              const Matrix<T>& bottom, int32_t ov) {
  for (int32_t e = 0; e < ov; ++e) {
    const FadeWeights weights = FadeWeightsAt(e, ov);
    for (int32_t j = 0; j < result.GetCols(); ++j) {
      result(dest + e, j) = Blend(weights, top(topFirst + e, j), bottom(e, j));
    }
  }
}

// top above bottom, the last ov rows of top cross-faded with the first ov rows of bottom.
template <class T>
Matrix<T> FadeJoinV(const Matrix<T>& top, const Matrix<T>& bottom, int32_t ov) {
  const int32_t topRows = top.GetRows();
  const int32_t colCount = top.GetCols();
  Matrix<T> result(topRows + bottom.GetRows() - ov, colCount);
  const auto copyRows = [&](int32_t dest, const Matrix<T>& source, int32_t first, int32_t count) {
    if (count > 0) std::memcpy(&result(dest, 0), &source(first, 0), sizeof(T) * count * colCount);
  };
  copyRows(0, top, 0, topRows - ov);
  FadeRows(result, topRows - ov, top, topRows - ov, bottom, ov);
  copyRows(topRows, bottom, ov, bottom.GetRows() - ov);
  return result;
}

// n tiles of one shape side by side, tile k's column j at column k * (C - ov) + j, each
// neighbouring pair cross-faded over ov columns (C the tiles' column count).
template <class T>
Matrix<T> JoinTilesH(const Matrix<T>* tiles, int32_t n, int32_t ov) {
  const int32_t tileCols = tiles[0].GetCols();
  const int32_t step = tileCols - ov;
  Matrix<T> result(tiles[0].GetRows(), ov + n * step);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t first = k == 0 ? 0 : ov;
    const int32_t end = k == n - 1 ? tileCols : step;
    CopyColumns(result, step * k + first, tiles[k], first, end - first);
    if (k + 1 < n) FadeColumns(result, step * (k + 1), tiles[k], step, tiles[k + 1], ov);
  }
  return result;
}
