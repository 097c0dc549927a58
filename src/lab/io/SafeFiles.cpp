#include "lab/io/SafeFiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gasbox {

namespace {

// Temporaries that a fatal signal must not leave behind. Plain atomics: read from a handler.
constexpr int kSlots = 16;
std::atomic<char*> gTemporaries[kSlots];
std::atomic<bool> gKept{false};

int RegisterTemporary(const std::string& path) {
  char* copy = strdup(path.c_str());
  if (!copy) throw std::bad_alloc();
  for (int s = 0; s < kSlots; ++s) {
    char* expected = nullptr;
    if (gTemporaries[s].compare_exchange_strong(expected, copy)) return s;
  }
  std::free(copy);
  return -1;
}

void UnregisterTemporary(int slot) {
  if (slot >= 0) std::free(gTemporaries[slot].exchange(nullptr));
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void Refuse(const std::string& option, const std::string& name,
                         const std::string& why) {
  throw OutputError{2,
                    option + " must name a file that can be written; " + Quote(name) + ": " + why};
}

// The descriptor N when path's directory is our own /proc/<pid>/fd, which /dev/stdout,
// /dev/fd/N and /proc/self/fd/N all lead to.
std::optional<int> OwnDescriptor(const std::string& path) {
  const std::string name = BaseName(path);
  if (name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  char dir[PATH_MAX];
  if (!realpath(DirName(path).c_str(), dir)) return std::nullopt;
  if (std::string(dir) != "/proc/" + std::to_string(getpid()) + "/fd") return std::nullopt;
  return std::atoi(name.c_str());
}

bool OnProcfs(const std::string& dir) {
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  auto escape = [&](unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02x", c);
    out += code;
  };
  for (std::size_t k = 0; k < text.size(); ++shown) {
    if (shown == limit) {
      out += "...";
      break;
    }
    const unsigned char c = text[k];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++k;
      continue;
    }
    // Whole UTF-8 characters pass, except the C1 controls; any other byte is escaped.
    const int length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool whole = length > 0 && k + length <= text.size();
    for (int b = 1; whole && b < length; ++b) whole = (text[k + b] & 0xc0) == 0x80;
    if (whole && length == 2 && c == 0xc2 && static_cast<unsigned char>(text[k + 1]) < 0xa0) {
      whole = false;
    }
    if (whole) {
      out.append(text.substr(k, length));
      k += length;
    } else {
      escape(c);
      ++k;
    }
  }
  return out;
}

std::string Quote(const std::string& value, std::size_t limit) {
  std::string quoted(1, '\'');
  quoted.append(Printable(value, limit)).push_back('\'');
  return quoted;
}

FdBuf::FdBuf(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool FdBuf::Write(const char* from, const char* to) {
  if (error_) return false;
  for (const char* at = from; at < to;) {
    const ssize_t n = write(fd_, at, static_cast<std::size_t>(to - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    at += n;
    written_ += n;
  }
  return true;
}

bool FdBuf::Drain() {
  const bool wholeRecords = !records_ || whole_ == static_cast<std::size_t>(pptr() - pbase());
  if (!Write(pbase(), pptr())) return false;
  if (wholeRecords) wholeWritten_ = written_;
  whole_ = 0;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

void FdBuf::HoldRecords(std::size_t cap) {
  records_ = true;
  cap_ = cap;
}

bool FdBuf::DrainRecords() {
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  if (!Write(pbase(), pbase() + whole_)) return false;
  if (whole_ > 0) wholeWritten_ = written_;
  // What follows the last whole record starts the buffer again.
  std::memmove(buffer_.data(), pbase() + whole_, held - whole_);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  pbump(static_cast<int>(held - whole_));
  whole_ = 0;
  return true;
}

FdBuf::int_type FdBuf::overflow(int_type ch) {
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  if (records_ && buffer_.size() < cap_) {
    // A record is written whole: the buffer grows to hold it.
    buffer_.resize(std::min(cap_, 2 * buffer_.size()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(held));
  } else if (!(records_ && whole_ > 0 ? DrainRecords() : Drain())) {
    return traits_type::eof();
  }
  if (pptr() == epptr() && !Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int FdBuf::sync() { return (records_ ? DrainRecords() : Drain()) ? 0 : -1; }

OutputTarget ResolveTarget(const std::string& option, const std::string& name) {
  OutputTarget t;
  t.option = option;
  t.given = name;
  if (name.empty()) Refuse(option, name, "the name is empty");
  std::string path = name;
  for (int hops = 0;; ++hops) {
    if (hops > 40) Refuse(option, name, std::strerror(ELOOP));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) Refuse(option, name, std::strerror(errno));
      // A new file: its directory must exist; whether we may write there shows on creation.
      const std::string dir = DirName(path), base = BaseName(path);
      struct stat dirSt;
      if (stat(dir.c_str(), &dirSt) != 0) Refuse(option, name, std::strerror(errno));
      if (!S_ISDIR(dirSt.st_mode)) Refuse(option, name, std::strerror(ENOTDIR));
      if (base.size() > NAME_MAX) Refuse(option, name, std::strerror(ENAMETOOLONG));
      t.path = path;
      t.id = FileId{dirSt.st_dev, dirSt.st_ino, base};
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      if (const std::optional<int> fd = OwnDescriptor(path)) {
        t.path = path;
        t.inPlace = true;
        t.descriptor = *fd;
        return t;
      }
      if (OnProcfs(DirName(path))) {  // a kernel link with no path to follow
        t.path = path;
        t.inPlace = true;
        return t;
      }
      char link[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n < 0) Refuse(option, name, std::strerror(errno));
      link[n] = '\0';
      path = link[0] == '/' ? std::string(link) : DirName(path) + "/" + link;
      continue;
    }
    if (S_ISDIR(st.st_mode)) Refuse(option, name, "it is a directory");
    t.path = path;
    if (!S_ISREG(st.st_mode)) {
      t.inPlace = true;
      return t;
    }
    // Replacing a file we may not write would change it behind its permissions.
    const int probe = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) Refuse(option, name, std::strerror(errno));
    close(probe);
    t.exists = true;
    t.mode = st.st_mode & 07777;
    t.uid = st.st_uid;
    t.gid = st.st_gid;
    t.id = FileId{st.st_dev, st.st_ino, ""};
    return t;
  }
}

std::optional<FileId> ExistingFileId(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, ""};
}

std::optional<FileId> FileIdOf(const std::string& name) {
  if (auto id = ExistingFileId(name)) return id;
  struct stat dirSt;
  const std::string dir = DirName(name);
  if (stat(dir.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) return std::nullopt;
  return FileId{dirSt.st_dev, dirSt.st_ino, BaseName(name)};
}

OutputFile::OutputFile(OutputTarget target) : target_(std::move(target)) {
  const std::string& name = target_.given;
  if (target_.inPlace) {
    fd_ = target_.descriptor >= 0 ? fcntl(target_.descriptor, F_DUPFD_CLOEXEC, 3)
                                  : open(target_.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Refuse(target_.option, name, std::strerror(errno));
  } else {
    // Hidden, beside the real target (same file system for the rename), and short enough
    // for the longest name the target itself may have.
    const std::string base = BaseName(target_.path);
    const std::string suffix = ".tmp-XXXXXX";
    std::string pattern =
        DirName(target_.path) + "/." + base.substr(0, NAME_MAX - 1 - suffix.size()) + suffix;
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) Refuse(target_.option, name, std::strerror(errno));
    temp_ = pattern;
    slot_ = RegisterTemporary(temp_);
    if (target_.exists) {
      // The replacement keeps the old file's owner, where we may set it, and its permissions.
      if (fchown(fd_, target_.uid, target_.gid) != 0) {
        // Not ours to give away; the permissions still hold.
      }
      fchmod(fd_, target_.mode);
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(fd_, 0666 & ~mask);
    }
  }
  buf_.emplace(fd_);
  stream_.rdbuf(&*buf_);
}

OutputFile::OutputFile(OutputTarget target, std::int64_t keep)
    : target_(std::move(target)), keep_(keep), continued_(true) {
  fd_ = open(target_.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) Refuse(target_.option, target_.given, std::strerror(errno));
  buf_.emplace(fd_);
  stream_.rdbuf(&*buf_);
}

OutputFile::~OutputFile() {
  if (!done_) Discard();
}

void OutputFile::Fail(int error) {
  throw OutputError{
      1, "writing " + Quote(target_.given) + " failed: " + std::strerror(error ? error : EIO)};
}

void OutputFile::Check() {
  if (!stream_ || buf_->error()) Fail(buf_->error());
}

void OutputFile::Finish() {
  if (fd_ < 0) return;
  buf_->EndRecord();
  stream_.flush();
  Check();
  if (!target_.inPlace && fsync(fd_) != 0) Fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) Fail(errno);
}

void OutputFile::Commit() {
  Finish();
  if (!target_.inPlace && !published_ && std::rename(temp_.c_str(), target_.path.c_str()) != 0) {
    Fail(errno);
  }
  // The run is over: the file replaced is no longer needed.
  if (!backup_.empty()) unlink(backup_.c_str());
  UnregisterTemporary(slot_);
  slot_ = -1;
  done_ = true;
  gKept.store(true);
}

void OutputFile::Discard() {
  if (fd_ >= 0 && published_) buf_->DrainRecords();  // the whole records held go out too
  if (fd_ >= 0) {
    // A published file keeps the records written whole; a record cut short is taken back.
    if (published_ && !target_.inPlace && buf_ && buf_->wholeWritten() != buf_->written()) {
      if (ftruncate(fd_, keep_ + buf_->wholeWritten()) != 0) {
        // Nothing more to do: the file ends in part of a record.
      }
    }
    close(fd_);
  }
  fd_ = -1;
  if (!temp_.empty() && !published_) unlink(temp_.c_str());
  UnregisterTemporary(slot_);
  slot_ = -1;
  done_ = true;
}

namespace {

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A record as large as this is written in pieces rather than held whole.
constexpr std::size_t kRecordCap = std::size_t{64} << 20;
// Records reach the file at least this often while the run goes.
constexpr std::int64_t kDrainEvery = 1'000'000'000;

}  // namespace

void OutputFile::HoldRecords() { buf_->HoldRecords(kRecordCap); }

void OutputFile::EndRecord(bool now) {
  // A continued file takes nothing before it is cut to the checkpoint's bytes.
  if (fd_ < 0 || (continued_ && !published_)) return;
  buf_->EndRecord();
  const std::int64_t at = SteadyNanoseconds();
  if (!now && at - lastDrain_ < kDrainEvery) return;
  lastDrain_ = at;
  buf_->DrainRecords();  // a failure shows at the next Check
}

void OutputFile::Sync() {
  if (fd_ < 0 || (continued_ && !published_)) return;
  if (!buf_->DrainRecords()) Fail(buf_->error());
  lastDrain_ = SteadyNanoseconds();
  if (!target_.inPlace && fdatasync(fd_) != 0) Fail(errno);
}

void OutputFile::Publish() {
  if (published_ || fd_ < 0) return;
  if (target_.inPlace) {  // a stream from the start: nothing to rename
    published_ = true;
    return;
  }
  if (continued_) {
    // Whatever followed the checkpoint's bytes goes.
    if (keep_ >= 0 && (ftruncate(fd_, keep_) != 0 || lseek(fd_, 0, SEEK_END) < 0)) Fail(errno);
    published_ = true;
    gKept.store(true);
    return;
  }
  Sync();
  if (target_.exists) {
    // The file replaced stays, under a name of its own, until the run is over: a run killed
    // outright or failing loses no earlier file.
    for (int k = 1; backup_.empty(); ++k) {
      // Within the longest name a directory takes, the target's own name cut where it must.
      const std::string suffix = ".~" + std::to_string(k) + "~";
      const std::string base = BaseName(target_.path);
      const std::string name = DirName(target_.path) + "/" +
                               base.substr(0, std::min(base.size(), NAME_MAX - suffix.size())) +
                               suffix;
      if (link(target_.path.c_str(), name.c_str()) == 0) {
        backup_ = name;
      } else if (errno == EEXIST) {
        if (k == 1000) Fail(EEXIST);
      } else if (errno == ENOENT) {
        break;  // gone meanwhile: nothing to keep
      } else if (renameat2(AT_FDCWD, target_.path.c_str(), AT_FDCWD, name.c_str(),
                           RENAME_NOREPLACE) == 0) {
        backup_ = name;  // no hard links here
      } else if (errno != EEXIST) {
        Fail(errno);
      }
    }
  }
  if (std::rename(temp_.c_str(), target_.path.c_str()) != 0) Fail(errno);
  UnregisterTemporary(slot_);
  slot_ = -1;
  keep_ = 0;
  published_ = true;
  gKept.store(true);
}

void CommitAll(std::span<OutputFile* const> outputs) {
  for (OutputFile* f : outputs) {
    if (f) f->Finish();
  }
  for (OutputFile* f : outputs) {
    if (f) f->Commit();
  }
}

void RefuseSharedTargets(const std::vector<const OutputTarget*>& outputs,
                         const std::optional<std::string>& config) {
  const std::optional<FileId> configId = config ? ExistingFileId(*config) : std::nullopt;
  for (std::size_t a = 0; a < outputs.size(); ++a) {
    if (!outputs[a]->id) continue;
    if (configId && *outputs[a]->id == *configId) {
      throw OutputError{2,
                        outputs[a]->option + " must not name the --config file " + Quote(*config)};
    }
    for (std::size_t b = 0; b < a; ++b) {
      if (outputs[b]->id && *outputs[b]->id == *outputs[a]->id) {
        throw OutputError{2, outputs[a]->option + " must name a file of its own; " +
                                 Quote(outputs[a]->given) + " is the file of " +
                                 outputs[b]->option + " " + Quote(outputs[b]->given)};
      }
    }
  }
}

void RemoveTemporariesNow() noexcept {
  for (auto& slot : gTemporaries) {
    if (const char* path = slot.load()) unlink(path);
  }
}

bool AnyOutputKept() noexcept { return gKept.load(); }

}  // namespace gasbox
