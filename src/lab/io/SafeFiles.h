#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace gasbox {

// A failure to create or write an output; status 2 before the run starts, 1 during it.
struct OutputError {
  int status;
  std::string message;
};

// Text as it may go to a terminal: control characters and broken UTF-8 escaped (\xNN), cut
// after limit characters.
std::string Printable(std::string_view text, std::size_t limit);

// A value as it may appear in a one-line message: printable, quoted, of a readable length.
std::string Quote(const std::string& value, std::size_t limit = 80);

// A stream buffer over a descriptor that keeps the reason of a failed write.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd, std::size_t capacity = 1 << 16);
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;
  int error() const { return error_; }  // errno of the first failed write, or 0

  // From here on the descriptor gets whole records only (what EndRecord closes): the buffer
  // grows to hold a record, up to cap bytes, beyond which a record goes out in pieces.
  void HoldRecords(std::size_t cap);
  void EndRecord() { whole_ = static_cast<std::size_t>(pptr() - pbase()); }
  // Writes the whole records held.
  bool DrainRecords();
  // Bytes written to the descriptor, and of them those that end a whole record: they differ
  // where a record larger than the cap, or a failed write, left part of one.
  std::int64_t written() const { return written_; }
  std::int64_t wholeWritten() const { return wholeWritten_; }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool Write(const char* from, const char* to);
  bool Drain();
  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
  bool records_ = false;
  std::size_t cap_ = 0;
  std::size_t whole_ = 0;  // the buffered bytes that end a record
  std::int64_t written_ = 0, wholeWritten_ = 0;
};

// What a file is, for telling whether two names mean the same one: an existing file by its
// inode, a file still to be created by its directory's inode and its name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Where an output goes, decided before anything is created.
struct OutputTarget {
  std::string option;  // for messages
  std::string given;   // the name on the command line
  std::string path;    // with the symlinks of the last component followed
  // Written in place as a stream: a device, a FIFO, one of our own descriptors.
  bool inPlace = false;
  int descriptor = -1;  // /proc/self/fd/N and its aliases: ours to duplicate
  bool exists = false;  // a regular file that the output replaces
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<FileId> id;  // none for in-place targets
};

// Follows the name to the file it would write; throws OutputError (status 2) with the reason
// when it cannot be written.
OutputTarget ResolveTarget(const std::string& option, const std::string& name);

// The identity of an existing file (the config), if it exists.
std::optional<FileId> ExistingFileId(const std::string& name);

// The identity of a name, as ResolveTarget gives an output's: an existing file's, or for a file
// still to be created its directory's and its name; none where its directory does not exist.
std::optional<FileId> FileIdOf(const std::string& name);

// An output: a regular file is written under a hidden temporary name beside its target and
// renamed over it only when complete; anything else is written in place.
//
// A live output (thermo rows, frames) is put under its own name when the run begins, and read
// while it grows: it reaches the file in whole records, so that neither a reader nor a run
// killed outright ever finds part of one beyond what a record larger than the cap leaves.
class OutputFile {
 public:
  // Creates the temporary (or opens the stream) now, so that problems show before the run.
  explicit OutputFile(OutputTarget target);
  // The file a restart continues, opened in place now; cut to its first keep bytes when the run
  // begins (Publish), or left whole where keep is negative.
  OutputFile(OutputTarget target, std::int64_t keep);
  OutputFile(std::string option, const std::string& name)
      : OutputFile(ResolveTarget(option, name)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  std::ostream& stream() { return stream_; }
  int fd() const { return fd_; }  // for a child process that writes the file itself
  const OutputTarget& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }
  // Throws OutputError (status 1) with the reason once a write has failed.
  void Check();
  // Flushes, syncs and closes; throws OutputError (status 1) on failure.
  void Finish();
  // Finishes, then puts the file in place.
  void Commit();
  // Gives up the output: removes the temporary. A published one is kept, ending with its last
  // whole record, and the file it replaced stays beside it.
  void Discard();

  // Live outputs. Records are held in memory and written whole: at once where now is set,
  // otherwise once a second; a failed write shows at the next Check.
  void HoldRecords();
  void EndRecord(bool now);
  // Writes the records held and, for a regular file, has them on disk; throws OutputError.
  void Sync();
  // Puts the file under its own name (an existing file there is kept beside it, NAME.~K~, until
  // Commit), or cuts a continued file to the bytes it keeps; written in place from here on.
  void Publish();
  bool published() const { return published_; }
  // Where the file that was replaced is kept until Commit, if any.
  const std::string& backup() const { return backup_; }

 private:
  [[noreturn]] void Fail(int error);
  OutputTarget target_;
  std::string temp_;
  std::string backup_;
  std::int64_t keep_ = -1;  // a continued file: the bytes it keeps (none: all, for HDF5 to cut)
  bool continued_ = false;
  bool published_ = false;
  std::int64_t lastDrain_ = 0;  // steady clock, ns
  int fd_ = -1;
  std::optional<FdBuf> buf_;
  std::ostream stream_{nullptr};
  int slot_ = -1;  // in the table of temporaries removed on a fatal signal
  bool done_ = false;
};

// Finishes every output, then renames each: a failure before the renames leaves every older
// file as it was.
void CommitAll(std::span<OutputFile* const> outputs);

// Refuses two outputs (or an output and the config) that name the same file.
void RefuseSharedTargets(const std::vector<const OutputTarget*>& outputs,
                         const std::optional<std::string>& config);

// Removes every temporary still registered. Async-signal-safe: for fatal signal handlers.
void RemoveTemporariesNow() noexcept;

// Whether an output was put in place (committed, or a live one under its name) since the start.
// Async-signal-safe: for what a fatal signal handler says.
bool AnyOutputKept() noexcept;

}  // namespace gasbox
