// The input of the product fuzz target: a volume directory and up to eight image files in one
// byte string. Each file is a 4-byte big-endian length followed by that many bytes; the first file
// is the volume directory, the next are the image files of the CCD characters '1', '2', ... '8'.
// A length beyond the end of the input takes what remains, and bytes after the ninth file are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t maxInputImages = 8;

struct ProductFiles {
  std::string volume;
  std::vector<std::string> images;  // images[i] is the file of CCD character '1' + i
};

inline std::string PackProductFiles(const ProductFiles& files) {
  std::string packed;
  const auto add = [&packed](const std::string& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    packed += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
    packed += bytes;
  };
  add(files.volume);
  for (const std::string& image : files.images) add(image);
  return packed;
}

inline ProductFiles UnpackProductFiles(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < size && parts.size() < 1 + maxInputImages) {
    size_t n = 0;
    for (size_t i = 0; i < 4 && at < size; ++i) n = (n << 8) | data[at++];
    n = n < size - at ? n : size - at;
    parts.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  ProductFiles files;
  if (parts.empty()) return files;
  files.volume = parts[0];
  files.images.assign(parts.begin() + 1, parts.end());
  return files;
}
