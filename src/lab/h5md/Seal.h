#pragma once
// The seal of a checkpoint: a header in HDF5's user block naming the file's length and the
// XXH3-128 hash of all its bytes. HDF5 cannot be trusted with a damaged file (it crashes and
// loops on some), so the hash is checked before HDF5 parses a byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace gasbox::seal {

// The smallest user block HDF5 allows.
inline constexpr std::size_t kHeaderSize = 512;

// A file's bytes, read whole: HDF5 then parses the very bytes whose seal was checked.
struct FileImage {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// The regular file at path, read whole under a shared lock. Throws Refusal.
FileImage ReadWhole(const std::string& path);

// What a file's first bytes make of it.
enum class Opening {
  Empty,
  Bare,       // HDF5's signature at the start: written before files were sealed
  Sealed,     // the seal's magic
  Cut,        // the beginning of the magic, and nothing after it
  BadHeader,  // HDF5's signature after a header that is no seal
  Foreign,
};
Opening Classify(const FileImage& image);

// The format version a sealed image's header names, once its length and hash are checked.
// Throws Refusal (truncated or damaged).
std::uint32_t Verify(const FileImage& image);

// The format version the header of the file open on fd names, once sealed (its hash unchecked:
// to seal it again after an edit); 0 where it begins with no seal.
std::uint32_t StatedVersion(int fd);

// Seals the file open for reading and writing on fd for the bytes it holds now, as format
// version; the reason it could not, or empty.
std::string Write(int fd, std::uint32_t version);

}  // namespace gasbox::seal
