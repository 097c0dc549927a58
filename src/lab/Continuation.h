#pragma once

// A restarted run continues the text outputs the checkpointed run was writing: the checkpoint
// records how many bytes each held and their hash, and the restart copies them back first.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "lab/Checkpoint.h"
#include "lab/Fnv.h"
#include "lab/Restart.h"
#include "lab/SafeFiles.h"

namespace gasbox {

// Passes what is written on to an output and keeps the length and hash of it all.
class TallyBuf : public std::streambuf {
 public:
  explicit TallyBuf(std::ostream& to) : to_(to) {}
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

  explicit Tallied(OutputFile& file);
  std::optional<OutputPrefix> Prefix() const;
};

// Copies the first piece's bytes of an output into out, or only checks them when out is null;
// returns why they cannot be had.
std::optional<std::string> CopyPrefix(const OutputPrefix& prefix, std::ostream* out);

// The prefix a restart continues for "thermo" or "dump" given the name: the checkpointed run's
// file when it is given that file again; none under another name, and for H5MD dumps.
std::optional<OutputPrefix> ContinuedPrefix(const Checkpoint& resumed,
                                            const std::optional<std::string>& name,
                                            const std::string& output);

}  // namespace gasbox
