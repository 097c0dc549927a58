#pragma once

// A restarted run continues the outputs the checkpointed run was writing: the checkpoint records
// how many bytes each text file held and their hash (of an H5MD dump, its frames), and the
// restart goes on from there in the same file, dropping whatever a killed run wrote after.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "lab/checkpoint/Checkpoint.h"
#include "lab/checkpoint/Restart.h"
#include "lab/h5md/Trajectory.h"
#include "lab/io/Fnv.h"
#include "lab/io/SafeFiles.h"

namespace gasbox {

// Passes what is written on to an output and keeps the length and hash of it all.
class TallyBuf : public std::streambuf {
 public:
  TallyBuf(std::ostream& to, std::int64_t bytes, std::uint64_t hash)
      : bytes(bytes), hash(hash), to_(to) {}
  std::int64_t bytes = 0;
  Fnv1a hash;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return to_.flush() ? 0 : -1; }

 private:
  std::ostream& to_;
};

// An output that a checkpoint can continue: a regular file, counted as it is written.
struct Tallied {
  std::unique_ptr<TallyBuf> buf;
  std::unique_ptr<std::ostream> stream;
  std::optional<std::string> path;  // absolute; none for an output written in place

  // continued: the bytes the file keeps from the run before, counted already.
  Tallied(OutputFile& file, const std::optional<OutputPrefix>& continued);
  std::optional<OutputPrefix> Prefix() const;
};

// Checks that the file still begins with the first piece's bytes; returns why it does not.
std::optional<std::string> CheckPrefix(const OutputPrefix& prefix);

// The first line of the file (its header), or empty.
std::string FirstLine(const std::string& path);

// The prefix a restart continues for "thermo" or "dump" given the name: the checkpointed run's
// file when it is given that file again; none under another name, and for H5MD dumps.
std::optional<OutputPrefix> ContinuedPrefix(const Checkpoint& resumed,
                                            const std::optional<std::string>& name,
                                            const std::string& output);
// The same for an H5MD dump.
std::optional<H5mdMark> ContinuedH5md(const Checkpoint& resumed,
                                      const std::optional<std::string>& name);

}  // namespace gasbox
