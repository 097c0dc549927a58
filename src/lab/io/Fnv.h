#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gasbox {

// 64-bit FNV-1a: the output prefixes a checkpoint records, and version-1 checkpoints' checksum.
class Fnv1a {
 public:
  Fnv1a() = default;
  // Goes on from the hash of the bytes before.
  explicit Fnv1a(std::uint64_t hash) : hash_(hash) {}
  void Bytes(const void* data, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < size; ++k) hash_ = (hash_ ^ b[k]) * 1099511628211ull;
  }
  template <class T>
  void Value(T v) {
    Bytes(&v, sizeof v);
  }
  // With its length first, so that no two texts run together into the same bytes.
  void Text(const std::string& s) {
    Value<std::uint64_t>(s.size());
    Bytes(s.data(), s.size());
  }
  std::uint64_t hash() const { return hash_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace gasbox
