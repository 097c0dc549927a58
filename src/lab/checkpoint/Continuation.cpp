/*
 * Passes each output's bytes on while counting their length and running hash, so a checkpoint can
 * record how much of a text file it covers. Tallied seeds that count from the prefix a restart
 * continues, so Prefix reports the whole file, not only this run's part. CheckPrefix re-hashes a
 * file's first bytes to confirm they still match. ContinuedPrefix and ContinuedH5md hand back a
 * recorded prefix only when the restart names the same file.
 */
#include "lab/checkpoint/Continuation.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lab/h5md/Trajectory.h"

namespace gasbox {

TallyBuf::int_type TallyBuf::overflow(int_type ch) {
  // An eof here is a flush request, not a character: report success without writing anything.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  ++bytes;
  hash.Bytes(&c, 1);
  // Returning eof when the target refuses the byte lets the ostream set its failure state.
  return to_.put(c) ? ch : traits_type::eof();
}

std::streamsize TallyBuf::xsputn(const char* s, std::streamsize n) {
  bytes += n;
  hash.Bytes(s, static_cast<std::size_t>(n));
  // Returning 0 tells the ostream that none of the n bytes were written.
  return to_.write(s, n) ? n : 0;
}

Tallied::Tallied(OutputFile& file, const std::optional<OutputPrefix>& continued)
    : buf(std::make_unique<TallyBuf>(file.stream(), continued ? continued->bytes : 0,
                                     continued ? continued->hash : Fnv1a().hash())),
      stream(std::make_unique<std::ostream>(buf.get())) {
  // Without a path, Prefix returns none, so an output written in place is never continued.
  if (!file.target().inPlace) path = std::filesystem::absolute(file.target().path).string();
}

std::optional<OutputPrefix> Tallied::Prefix() const {
  if (!path) return std::nullopt;
  return OutputPrefix{*path, buf->bytes, buf->hash.hash()};
}

std::optional<std::string> CheckPrefix(const OutputPrefix& prefix) {
  std::ifstream in(prefix.path, std::ios::binary);
  if (!in) return "cannot read " + Quote(prefix.path);
  std::vector<char> chunk(1 << 20);
  Fnv1a hash;
  for (std::int64_t left = prefix.bytes; left > 0;) {
    const auto want = static_cast<std::streamsize>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    // A file shorter than the recorded bytes fails here, and the check below then refuses it.
    if (!in.read(chunk.data(), want)) break;
    hash.Bytes(chunk.data(), static_cast<std::size_t>(want));
    left -= want;
  }
  if (!in || hash.hash() != prefix.hash) {
    return Quote(prefix.path) + " no longer begins with the " + std::to_string(prefix.bytes) +
           " bytes the checkpoint records";
  }
  return std::nullopt;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (std::getline(in, line)) line += '\n';
  return line;
}

std::optional<OutputPrefix> ContinuedPrefix(const Checkpoint& resumed,
                                            const std::optional<std::string>& name,
                                            const std::string& output) {
  // H5MD dumps are continued by frames through ContinuedH5md instead.
  if (!name || (output == "dump" && IsH5mdName(*name))) return std::nullopt;
  const std::optional<OutputPrefix> prefix = RecordedPrefix(resumed, output);
  const std::optional<FileId> id = FileIdOf(*name);
  // Files are compared by FileIdOf, not by path text, so a different file starts afresh.
  if (!prefix || !id || id != FileIdOf(prefix->path)) return std::nullopt;
  return prefix;
}

std::optional<H5mdMark> ContinuedH5md(const Checkpoint& resumed,
                                      const std::optional<std::string>& name) {
  if (!name || !IsH5mdName(*name)) return std::nullopt;
  const std::optional<H5mdMark> mark = RecordedH5md(resumed);
  const std::optional<FileId> id = FileIdOf(*name);
  if (!mark || !id || id != FileIdOf(mark->path)) return std::nullopt;
  return mark;
}

}  // namespace gasbox
