// The seal on its own: what it writes where, that it covers every byte and the length, and how
// a file is read whole and told apart by its first bytes.
#include "lab/h5md/Seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TestSupport.h"
#include "lab/io/Refusal.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

const std::string kHdf5Signature = "\x89HDF\r\n\x1a\n";

void WriteBytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, and trunc makes a
  // shorter rewrite leave no old bytes behind.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Room for the header, then content of its own.
std::string Unsealed(std::size_t contentSize = 3000) {
  // The header starts as zeros; seal::Write fills it in place and leaves the rest alone.
  std::string bytes(seal::kHeaderSize, '\0');
  bytes += kHdf5Signature;
  // Each byte is i * 7 + 1 wrapped to a char, so the content varies: i = 36 gives 253, and i = 37
  // gives 260, which wraps to 4.
  for (std::size_t i = 0; i < contentSize; ++i) bytes += static_cast<char>(i * 7 + 1);
  return bytes;
}

// Seals the file at path as version.
void SealAt(const fs::path& path, std::uint32_t version) {
  // Write works on a descriptor and rewrites the header in place, so the file is opened
  // read-write.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An empty string means the seal was written; otherwise it holds the reason.
  EXPECT_EQ(seal::Write(fd, version), "");
  close(fd);
}

// Reads n bytes from offset at as a little-endian number: for example, bytes 0xC0 0x0D give
// 0x0DC0, which is 3520.
std::uint64_t Little(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t value = 0;
  for (int k = 0; k < n; ++k) {
    // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the high
    // bits.
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
  }
  return value;
}

// What Verify makes of the file: its version, or the refusal's kind and reason.
std::string Verified(const fs::path& path) {
  try {
    const seal::FileImage image = seal::ReadWhole(path);
    // Verify is reached only for images that Classify calls sealed.
    if (seal::Classify(image) != seal::Opening::Sealed) return "not sealed";
    return "version " + std::to_string(seal::Verify(image));
  } catch (const Refusal& r) {
    // The names are indexed by Refusal::Kind's underlying value, so their order must follow the
    // enum's order.
    const char* kinds[] = {"unreadable", "foreign", "damaged", "truncated"};
    return std::string(kinds[static_cast<int>(r.kind)]) + ": " + r.what();
  }
}

TEST(Seal, HoldsMagicVersionLengthAndTheHashOfEveryByte) {
  TempDir dir;
  const fs::path path = dir / "f";
  WriteBytes(path, Unsealed());
  SealAt(path, 2);
  const std::string bytes = ReadFile(path);
  // 3520 bytes in all, so the header is 512 bytes: 3520 minus the 8-byte signature and 3000 bytes
  // of content.
  ASSERT_EQ(bytes.size(), seal::kHeaderSize + 8 + 3000);
  EXPECT_EQ(bytes.substr(0, 24), std::string("GASBOX checkpoint\n\0\0\0\0\0\0", 24));
  EXPECT_EQ(Little(bytes, 24, 4), 2u);
  EXPECT_EQ(Little(bytes, 28, 4), 0u);
  // The stored length counts the whole file, header included.
  EXPECT_EQ(Little(bytes, 32, 8), bytes.size());
  EXPECT_EQ(bytes.substr(56, seal::kHeaderSize - 56), std::string(seal::kHeaderSize - 56, '\0'));
  // XXH3-128 of the whole file with the hash's own 16 bytes as zeros.
  std::string zeroed = bytes;
  // The hash is taken with its own 16-byte field zeroed, because the field cannot cover itself.
  std::memset(zeroed.data() + 40, 0, 16);
  XXH128_canonical_t digest;
  XXH128_canonicalFromHash(&digest, XXH3_128bits(zeroed.data(), zeroed.size()));
  EXPECT_EQ(bytes.substr(40, 16), std::string(reinterpret_cast<const char*>(digest.digest), 16));
  // Sealing changes only the header; the bytes after it are as written.
  EXPECT_EQ(bytes.substr(seal::kHeaderSize), Unsealed().substr(seal::kHeaderSize));
  EXPECT_EQ(Verified(path), "version 2");
  // Resealing a sealed file replaces its version and hash.
  SealAt(path, 7);
  EXPECT_EQ(Verified(path), "version 7");
}

TEST(Seal, EveryByteAndTheLengthAreChecked) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    std::string verified;
  };
  const std::string mismatch = "damaged: its bytes do not match their seal";
  // Byte 400 lies in the zero padding, and byte 513 is inside the HDF5 signature at 512; the hash
  // still covers both. Flipping bit 0 of the length 3520 (0x0DC0) gives 3521, which is reported as
  // truncation rather than a mismatch. Cutting to 300 bytes leaves less than the 512-byte header.
  const Case cases[] = {
      {"the version", [](std::string& b) { b[24] ^= 1; }, mismatch},
      {"the padding", [](std::string& b) { b[400] ^= 0x10; }, mismatch},
      {"the hash", [](std::string& b) { b[47] ^= 0x80; }, mismatch},
      {"HDF5's signature", [](std::string& b) { b[513] ^= 0x20; }, mismatch},
      {"the last byte", [](std::string& b) { b.back() ^= 1; }, mismatch},
      {"the length", [](std::string& b) { b[32] ^= 1; }, "truncated: it is 3520 of its 3521 bytes"},
      {"bytes appended", [](std::string& b) { b += "abc"; },
       "damaged: it has 3 bytes after its end"},
      {"cut", [](std::string& b) { b.resize(b.size() - 1000); },
       "truncated: it is 2520 of its 3520 bytes"},
      {"cut inside the header", [](std::string& b) { b.resize(300); },
       "truncated: it is 300 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "f";
    WriteBytes(path, Unsealed());
    SealAt(path, 2);
    std::string bytes = ReadFile(path);
    c.change(bytes);
    WriteBytes(path, bytes);
    EXPECT_EQ(Verified(path), c.verified);
  }
}

TEST(Seal, AFileShorterThanItsHeaderIsNotSealed) {
  TempDir dir;
  WriteBytes(dir / "f", std::string(100, '\0'));
  const int fd = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Write refuses before touching anything, which the next check confirms by finding the 100 zeros
  // unchanged.
  EXPECT_EQ(seal::Write(fd, 2), "sealing: the file is shorter than its header");
  close(fd);
  EXPECT_EQ(ReadFile(dir / "f"), std::string(100, '\0'));
}

TEST(Seal, TheFirstBytesTellWhatAFileIs) {
  const std::string magic("GASBOX checkpoint\n\0\0\0\0\0\0", 24);
  struct Case {
    std::string name;
    std::string bytes;
    seal::Opening opening;
  };
  const Case cases[] = {
      {"empty", "", seal::Opening::Empty},
      {"HDF5 from its first byte", kHdf5Signature + "rest", seal::Opening::Bare},
      {"the magic", magic, seal::Opening::Sealed},
      {"a beginning of the magic", magic.substr(0, 10), seal::Opening::Cut},
      {"HDF5 after another header", Unsealed(10), seal::Opening::BadHeader},
      {"text", "step,time\n1,0.1\n", seal::Opening::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir / "f", c.bytes);
    const seal::FileImage image = seal::ReadWhole(dir / "f");
    EXPECT_EQ(image.size, c.bytes.size());
    // The image holds exactly size bytes, and an empty file gives size 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.bytes.get()), image.size), c.bytes);
    EXPECT_EQ(seal::Classify(image), c.opening);
  }
}

// What ReadWhole refuses, with its reason as it goes after the file's name.
std::string Unread(const fs::path& path) {
  try {
    seal::ReadWhole(path);
  } catch (const Refusal& r) {
    EXPECT_EQ(r.kind, Refusal::Kind::Unreadable);
    // what() holds only the text after the file's name, so the expected strings start there.
    return r.what();
  }
  return "(read)";
}

TEST(Seal, OnlyARegularFileNobodyWritesIsRead) {
  TempDir dir;
  EXPECT_EQ(Unread(dir / "none"), ": No such file or directory");
  EXPECT_EQ(Unread(dir.path), " is not a regular file");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Unread(dir / "fifo"), " is not a regular file");
  // HDF5 holds a lock while it writes; another open file description's is as another
  // process's.
  WriteBytes(dir / "f", Unsealed());
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so ReadWhole's own open conflicts with this
  // lock even within one process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Unread(dir / "f"), " is locked by another process (is it being written?)");
  close(fd);
  // Closing the only descriptor drops the lock, and the same file then reads.
  EXPECT_EQ(Unread(dir / "f"), "(read)");
}

}  // namespace
}  // namespace gasbox
