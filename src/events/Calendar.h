#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "events/HugePages.h"

namespace gasbox {

// The calendar queue (Brown, CACM 31 (1988) 1220) that orders the pending events: entries
// 0..n-1, each waiting by its key, the time of its earliest event. Entry i waits in bucket
// day mod buckets, day = floor(key * perDay); the buckets are a fraction of the mean key wide,
// about two entries each, and are scanned in time order. Unlike a heap its cost does not grow
// with n, and an update touches one bucket instead of a path of scattered heap levels.
//
// An entry with an infinite key waits nowhere. A new key must not lie before the key of the
// entry Earliest last gave: the scan never goes back. Keys may be changed wholesale (shifted to
// a new clock origin, permuted) only when LayOutCalendar follows.
struct Calendar {
  HugeVector<double> key;
  HugeVector<std::int64_t> day;
  HugeVector<std::uint32_t> next, prev;  // within a bucket
  HugeVector<std::uint32_t> bucket;      // first entry of each
  double perDay = 1;                     // days per unit time
  std::int64_t today = 0;                // no pending key lies before it
};

inline constexpr std::uint32_t kNotWaiting = std::numeric_limits<std::uint32_t>::max();

// n entries, none waiting.
Calendar MakeCalendar(std::uint32_t n);

// Buckets anew for the keys as they are: about two entries each, a day a quarter of the mean
// key over the buckets; today is day 0.
void LayOutCalendar(Calendar& c);

std::uint64_t CalendarBytes(const Calendar& c);

// Far-future keys share the last day, where they keep their order by key. Pending keys are not
// negative; truncation is the floor there, and much cheaper than a call to floor.
inline std::int64_t DayOf(const Calendar& c, double key) {
  const double d = key * c.perDay;
  if (!(d < 0x1p62)) return std::int64_t{1} << 62;
  return d >= 0 ? static_cast<std::int64_t>(d) : static_cast<std::int64_t>(std::floor(d));
}

inline std::uint32_t BucketOf(const Calendar& c, std::int64_t day) {
  return static_cast<std::uint32_t>(day) & static_cast<std::uint32_t>(c.bucket.size() - 1);
}

inline void Link(Calendar& c, std::uint32_t i) {
  if (!(c.key[i] < std::numeric_limits<double>::infinity())) return;
  c.day[i] = DayOf(c, c.key[i]);
  const std::uint32_t b = BucketOf(c, c.day[i]);
  c.prev[i] = kNotWaiting;
  c.next[i] = c.bucket[b];
  if (c.bucket[b] != kNotWaiting) c.prev[c.bucket[b]] = i;
  c.bucket[b] = i;
}

inline void Unlink(Calendar& c, std::uint32_t i) {
  if (!(c.key[i] < std::numeric_limits<double>::infinity())) return;
  if (c.prev[i] != kNotWaiting) {
    c.next[c.prev[i]] = c.next[i];
  } else {
    c.bucket[BucketOf(c, c.day[i])] = c.next[i];
  }
  if (c.next[i] != kNotWaiting) c.prev[c.next[i]] = c.prev[i];
}

// Entry i waits by key from now on; an infinite key takes it out.
inline void Reschedule(Calendar& c, std::uint32_t i, double key) {
  if (key == c.key[i]) return;
  Unlink(c, i);
  c.key[i] = key;
  Link(c, i);
}

// The entry with the least key, ties to the lower rank[i], or kNotWaiting when none waits. It
// stays in the calendar until it is rescheduled.
inline std::uint32_t Earliest(Calendar& c, const std::uint32_t* rank) {
  const std::uint32_t mask = static_cast<std::uint32_t>(c.bucket.size() - 1);
  for (;;) {
    for (std::size_t scanned = 0; scanned <= mask; ++scanned, ++c.today) {
      std::uint32_t best = kNotWaiting;
      for (std::uint32_t j = c.bucket[static_cast<std::uint32_t>(c.today) & mask]; j != kNotWaiting;
           j = c.next[j]) {
        if (c.day[j] != c.today) continue;
        if (best == kNotWaiting || c.key[j] < c.key[best] ||
            (c.key[j] == c.key[best] && rank[j] < rank[best])) {
          best = j;
        }
      }
      if (best != kNotWaiting) return best;
    }
    // A whole year without events: jump to the earliest day there is.
    std::int64_t first = -1;
    for (std::uint32_t i = 0; i < c.key.size(); ++i) {
      if (c.key[i] < std::numeric_limits<double>::infinity() && (first < 0 || c.day[i] < first)) {
        first = c.day[i];
      }
    }
    if (first < 0) return kNotWaiting;
    c.today = first;
  }
}

}  // namespace gasbox
