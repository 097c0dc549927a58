#pragma once

// The named records a checkpoint keeps (RealRecords, IntegerRecords: vectors of doubles and of
// integers, each under its name), where observables keep their state as engines keep theirs.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "measure/BlockAverage.h"

namespace gasbox {

// Records a restart cannot take: what() says what is wrong, the restart names the file.
struct TornRecords : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every level of n block averagers under name, as reals (means, squares, pending halves) and
// integers (counts, whether a half is pending).
void PutBlocks(RealRecords& reals, IntegerRecords& integers, const std::string& name,
               const BlockAverager* blocks, std::size_t n);

// The averagers PutBlocks wrote under name; false where the records lack them.
bool GetBlocks(const RealRecords& reals, const IntegerRecords& integers, const std::string& name,
               BlockAverager* blocks, std::size_t n);

// The record name of size entries (any size where size is 0); throws TornRecords where it is
// missing or of another size.
const std::vector<double>& RealsOf(const RealRecords& reals, const std::string& name,
                                   std::size_t size);
const std::vector<std::int64_t>& IntegersOf(const IntegerRecords& integers, const std::string& name,
                                            std::size_t size);

}  // namespace gasbox
