/*
 * Frames an HDF5 checkpoint with a fixed-size header carrying kMagic, a format version, the file's
 * length and an XXH3-128 hash. The hash covers the whole file, computed with the hash field
 * zeroed. Write seals a file whose first kHeaderSize bytes the caller left for the header. For
 * reading, ReadWhole loads the file under a shared lock, Classify tells a sealed file from a bare,
 * cut or foreign one, and Verify checks length and hash before returning the version.
 * StatedVersion only peeks at the version field.
 */
#include "lab/h5md/Seal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "lab/io/Refusal.h"

// The header, little-endian: magic [0, 24), format version [24, 28), the file's length in
// bytes [32, 40), XXH3-128 of the whole file read with these 16 bytes as zeros [40, 56), zeros
// to the end.
namespace gasbox::seal {

namespace {

// Later versions keep the header's first 56 bytes as they are, so that this reader can name
// their version.
constexpr std::size_t kMagicSize = 24, kVersionAt = 24, kLengthAt = 32, kHashAt = 40;
constexpr char kMagic[kMagicSize] = "GASBOX checkpoint\n";
constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Writes the low bytes of value, least significant first. For instance, value 0x0102 with 4 bytes
// gives 02 01 00 00.
void PutLittle(unsigned char* at, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) at[k] = static_cast<unsigned char>(value >> (8 * k));
}

std::uint64_t GetLittle(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int k = 0; k < bytes; ++k) value |= std::uint64_t{at[k]} << (8 * k);
  return value;
}

// The seal's hash, fed the file in pieces.
class Sealer {
 public:
  // The state is freed by XXH3_freeState when the Sealer goes away; a failed allocation or reset
  // is reported as bad_alloc.
  Sealer() : state_(XXH3_createState(), XXH3_freeState) {
    if (!state_ || XXH3_128bits_reset(state_.get()) == XXH_ERROR) throw std::bad_alloc();
  }
  // The header with its hash field as zeros.
  void Header(const unsigned char* header) {
    // A copy is hashed so that the caller's header keeps its stored hash. Write and Verify then
    // feed identical bytes when the file is intact.
    std::array<unsigned char, kHeaderSize> copy;
    std::memcpy(copy.data(), header, kHeaderSize);
    std::memset(copy.data() + kHashAt, 0, sizeof(XXH128_canonical_t));
    Add(copy.data(), copy.size());
  }
  void Add(const void* data, std::size_t size) { XXH3_128bits_update(state_.get(), data, size); }
  XXH128_canonical_t Digest() const {
    XXH128_canonical_t digest;
    // The canonical form is a fixed byte order, so the stored hash compares byte for byte on any
    // host.
    XXH128_canonicalFromHash(&digest, XXH3_128bits_digest(state_.get()));
    return digest;
  }

 private:
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state_;
};

[[noreturn]] void Refuse(Refusal::Kind kind, const std::string& why) { throw Refusal(kind, why); }

[[noreturn]] void Unreadable(const std::string& why) { Refuse(Refusal::Kind::Unreadable, why); }

[[noreturn]] void SystemFailed() { Unreadable(std::string(": ") + std::strerror(errno)); }

}  // namespace

// Returns a message on failure and an empty string on success. The header is built fresh, so
// whatever the file holds in its first kHeaderSize bytes is neither hashed nor kept.
std::string Write(int fd, std::uint32_t version) {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  struct stat st;
  if (fstat(fd, &st) != 0) return failed("sealing");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // A file no longer than its header has nothing of HDF5 to seal.
  if (length < kHeaderSize) return "sealing: the file is shorter than its header";
  std::array<unsigned char, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic, kMagicSize);
  PutLittle(header.data() + kVersionAt, version, 4);
  PutLittle(header.data() + kLengthAt, length, 8);
  Sealer sealer;
  sealer.Header(header.data());
  // The body is hashed in 1 MiB reads from kHeaderSize up to the length taken by fstat.
  std::vector<unsigned char> piece(std::size_t{1} << 20);
  for (std::uint64_t at = kHeaderSize; at < length;) {
    const ssize_t got = pread(fd, piece.data(), std::min<std::uint64_t>(piece.size(), length - at),
                              static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed("sealing");
    if (got == 0) return "sealing: the file shrank while it was read";
    sealer.Add(piece.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  const XXH128_canonical_t digest = sealer.Digest();
  // The header goes in last, so the file carries a valid seal only once the hash over everything
  // else is known.
  std::memcpy(header.data() + kHashAt, digest.digest, sizeof digest.digest);
  for (std::size_t done = 0; done < header.size();) {
    const ssize_t put =
        pwrite(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return failed("sealing");
    done += static_cast<std::size_t>(put);
  }
  return "";
}

// Returns 0 for a file too short to hold the version field, or one not starting with kMagic; no
// hash is checked here.
std::uint32_t StatedVersion(int fd) {
  unsigned char head[kVersionAt + 4];
  ssize_t got;
  while ((got = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, kMagicSize) != 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(GetLittle(head + kVersionAt, 4));
}

FileImage ReadWhole(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG test then refuses.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) SystemFailed();
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd,
                                                                [](const int* f) { close(*f); });
  struct stat st;
  if (fstat(fd, &st) != 0) SystemFailed();
  if (!S_ISREG(st.st_mode)) Unreadable(" is not a regular file");
  // HDF5 locks a file while it writes it; where the file system cannot lock, we read as is.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    if (errno == EWOULDBLOCK) Unreadable(" is locked by another process (is it being written?)");
    SystemFailed();
  }
  // Files above half the address space are refused before any allocation is tried.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > std::numeric_limits<std::size_t>::max() / 2) Unreadable(" is too large to read");
  FileImage image;
  image.size = static_cast<std::size_t>(size);
  try {
    // At least one byte is allocated, so an empty file still has a buffer for Classify to point
    // at.
    image.bytes = std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(size, 1));
  } catch (const std::bad_alloc&) {
    Unreadable(" cannot be read: its " + std::to_string(size) + " bytes do not fit in memory");
  }
  for (std::size_t done = 0; done < image.size;) {
    // Reads are capped at 1 GiB each, since one read call may return fewer bytes than asked.
    const ssize_t got =
        read(fd, image.bytes.get() + done, std::min<std::size_t>(image.size - done, 1 << 30));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) SystemFailed();
    if (got == 0) {
      Refuse(Refusal::Kind::Truncated,
             "it shrank to " + std::to_string(done) + " bytes while it was read");
    }
    done += static_cast<std::size_t>(got);
  }
  unsigned char more;
  ssize_t got;
  // One more byte is read, to catch a file that grew after fstat.
  while ((got = read(fd, &more, 1)) < 0 && errno == EINTR) {
  }
  if (got > 0) Refuse(Refusal::Kind::Damaged, "it grew while it was read");
  return image;
}

// The checks run in order: an HDF5 signature at offset 0 means an unsealed file, and a full magic
// means a sealed one.
Opening Classify(const FileImage& image) {
  const std::size_t size = image.size;
  const unsigned char* bytes = image.bytes.get();
  const auto startsWith = [&](std::size_t at, const void* what, std::size_t n) {
    return size >= at + n && std::memcmp(bytes + at, what, n) == 0;
  };
  if (size == 0) return Opening::Empty;
  if (startsWith(0, kHdf5Signature, sizeof kHdf5Signature)) return Opening::Bare;
  if (startsWith(0, kMagic, kMagicSize)) return Opening::Sealed;
  // A full match was ruled out above, so this holds only for a file shorter than kMagicSize whose
  // bytes begin kMagic; a 10-byte file holding kMagic's first 10 bytes is Cut.
  if (std::memcmp(bytes, kMagic, std::min(size, kMagicSize)) == 0) return Opening::Cut;
  // HDF5 data at the expected offset behind a wrong magic points to a damaged header rather than a
  // foreign file.
  if (startsWith(kHeaderSize, kHdf5Signature, sizeof kHdf5Signature)) return Opening::BadHeader;
  return Opening::Foreign;
}

std::uint32_t Verify(const FileImage& image) {
  const std::size_t size = image.size;
  const unsigned char* header = image.bytes.get();
  // The length field can only be read once the whole header is present.
  if (size < kHeaderSize) {
    Refuse(Refusal::Kind::Truncated, "it is " + std::to_string(size) + " bytes long");
  }
  // Stated 4096 with 4000 bytes read is refused as truncated, "it is 4000 of its 4096 bytes"; with
  // 4100 bytes it is refused as damaged, having 4 bytes after its end.
  const std::uint64_t length = GetLittle(header + kLengthAt, 8);
  if (size < length) {
    Refuse(Refusal::Kind::Truncated,
           "it is " + std::to_string(size) + " of its " + std::to_string(length) + " bytes");
  }
  if (size > length) {
    Refuse(Refusal::Kind::Damaged,
           "it has " + std::to_string(size - length) + " bytes after its end");
  }
  // The same zeroed-hash header and body bytes that Write fed are hashed again and compared with
  // the stored hash.
  Sealer sealer;
  sealer.Header(header);
  sealer.Add(header + kHeaderSize, size - kHeaderSize);
  const XXH128_canonical_t digest = sealer.Digest();
  if (std::memcmp(digest.digest, header + kHashAt, sizeof digest.digest) != 0) {
    Refuse(Refusal::Kind::Damaged, "its bytes do not match their seal");
  }
  return static_cast<std::uint32_t>(GetLittle(header + kVersionAt, 4));
}

}  // namespace gasbox::seal
