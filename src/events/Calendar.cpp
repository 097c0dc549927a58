/*
 * Builds the calendar queue, lays its buckets out afresh, and reports its memory. MakeCalendar
 * gives n entries with infinite keys and one empty bucket. LayOutCalendar sizes the buckets, sets
 * the day width from the mean pending key, and links every pending entry.
 */
#include "events/Calendar.h"

namespace gasbox {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

Calendar MakeCalendar(std::uint32_t n) {
  Calendar c;
  c.key.assign(n, kInf);
  c.day.resize(n);
  c.next.resize(n);
  c.prev.resize(n);
  // With a single bucket, BucketOf's mask is zero.
  c.bucket.assign(1, kNotWaiting);
  return c;
}

void LayOutCalendar(Calendar& c) {
  const std::size_t n = c.key.size();
  std::size_t buckets = 1;
  while (buckets < n) buckets *= 2;
  double sum = 0, count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool pending = c.key[i] < kInf;
    sum += pending ? c.key[i] : 0;
    count += pending;
  }
  double mean = count > 0 ? sum / count : 0;
  if (!(mean < kInf)) {  // the sum of huge keys overflowed: a running mean does not
    mean = 0, count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (c.key[i] < kInf) mean += (c.key[i] - mean) / ++count;
    }
  }
  // For example, a mean of 2 over 8 buckets gives a width of 1, so perDay is 1.
  const double width = 4 * mean / static_cast<double>(buckets);
  c.perDay = width > 0 && width < kInf ? 1 / width : 1;
  // A tiny width can make 1 / width overflow to infinity.
  if (!(c.perDay > 0 && c.perDay < kInf)) c.perDay = 1;
  c.bucket.assign(buckets, kNotWaiting);
  // Link pushes each entry at the head of its bucket, so linking in descending order leaves lower
  // indices first.
  for (std::size_t i = n; i-- > 0;) Link(c, static_cast<std::uint32_t>(i));
  c.today = 0;
}

std::uint64_t CalendarBytes(const Calendar& c) {
  return (c.next.capacity() + c.prev.capacity() + c.bucket.capacity()) * sizeof(std::uint32_t) +
         c.key.capacity() * sizeof(double) + c.day.capacity() * sizeof(std::int64_t);
}

}  // namespace gasbox
