/*
 * Flattens block averagers into a checkpoint's named records and reads them back, and looks up
 * single records with their size checked. PutBlocks writes each level of each averager as three
 * reals (mean, m2, pending) and two integers (count, pending flag), in averager then level order.
 * GetBlocks checks both lengths and fills the levels in that same order. RealsOf and IntegersOf
 * throw TornRecords where a record is absent or of the wrong length.
 */
#include "measure/Records.h"

namespace gasbox {

void PutBlocks(RealRecords& reals, IntegerRecords& integers, const std::string& name,
               const BlockAverager* blocks, std::size_t n) {
  // Writing through operator[] creates the records if they are missing, and the inserts below
  // append, so a name already written gets more entries on the end.
  std::vector<double>& levels = reals[name];
  std::vector<std::int64_t>& counts = integers[name];
  for (std::size_t k = 0; k < n; ++k) {
    for (const BlockLevel& l : blocks[k].levels) {
      levels.insert(levels.end(), {l.mean, l.m2, l.pending});
      counts.insert(counts.end(), {static_cast<std::int64_t>(l.count), l.hasPending ? 1 : 0});
    }
  }
}

bool GetBlocks(const RealRecords& reals, const IntegerRecords& integers, const std::string& name,
               BlockAverager* blocks, std::size_t n) {
  const auto levels = reals.find(name);
  const auto counts = integers.find(name);
  // The number of levels stored across all n averagers.
  const std::size_t size = n * kBlockLevels;
  if (levels == reals.end() || counts == integers.end() || levels->second.size() != 3 * size ||
      counts->second.size() != 2 * size) {
    return false;
  }
  for (std::size_t k = 0; k < size; ++k) {
    const double* v = &levels->second[3 * k];
    const std::int64_t* m = &counts->second[2 * k];
    // A negative count rejects the records, although the earlier levels have already been written
    // into blocks.
    if (m[0] < 0) return false;
    // k / kBlockLevels selects the averager and k % kBlockLevels selects its level.
    blocks[k / kBlockLevels].levels[k % kBlockLevels] = {static_cast<std::uint64_t>(m[0]), v[0],
                                                         v[1], v[2], m[1] != 0};
  }
  return true;
}

const std::vector<double>& RealsOf(const RealRecords& reals, const std::string& name,
                                   std::size_t size) {
  const auto it = reals.find(name);
  // A size of 0 accepts a record of any length.
  if (it == reals.end() || (size && it->second.size() != size)) {
    throw TornRecords("the checkpoint lacks the run's " + name);
  }
  return it->second;
}

const std::vector<std::int64_t>& IntegersOf(const IntegerRecords& integers, const std::string& name,
                                            std::size_t size) {
  const auto it = integers.find(name);
  if (it == integers.end() || (size && it->second.size() != size)) {
    throw TornRecords("the checkpoint lacks the run's " + name);
  }
  return it->second;
}

}  // namespace gasbox
