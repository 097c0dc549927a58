// The event calendar against a sorted reference, driven as the event loop drives it: keys set,
// changed and taken out, the earliest taken and given a later key, the clock origin moved.
#include "events/Calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace gasbox {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The calendar's entries as a sorted set of (key, rank, entry): its first is the earliest.
struct Reference {
  std::set<std::tuple<double, std::uint32_t, std::uint32_t>> order;
  std::vector<double> key;
  const std::vector<std::uint32_t>& rank;

  Reference(std::uint32_t n, const std::vector<std::uint32_t>& r) : key(n, kInf), rank(r) {}
  void Set(std::uint32_t i, double k) {
    if (key[i] < kInf) order.erase({key[i], rank[i], i});
    key[i] = k;
    if (k < kInf) order.insert({k, rank[i], i});
  }
  std::uint32_t Earliest() const {
    return order.empty() ? kNotWaiting : std::get<2>(*order.begin());
  }
};

// Keys after now of every kind the engine makes: near and far, equal to others, at once, and
// beyond the calendar's largest day.
double LaterKey(std::mt19937_64& gen, double now, double scale) {
  std::uniform_real_distribution<double> u(0, 1);
  const double roll = u(gen);
  if (roll < 0.55) return now - scale * std::log(1 - u(gen));
  if (roll < 0.75) return std::ceil(now / scale) * scale + scale * (gen() % 4);  // ties
  if (roll < 0.80) return now;
  if (roll < 0.90) return now + scale * 1e4 * u(gen);  // a year or more away
  if (roll < 0.95) return std::max(now, 1e300 * (1 + u(gen)));
  return kInf;
}

struct Case {
  const char* name;
  std::uint32_t n;
  double scale;
  int operations;
};

TEST(Calendar, GivesTheSameEntriesAsASortedReference) {
  const Case cases[] = {{"one entry", 1, 1, 2000},
                        {"few", 5, 0.01, 20000},
                        {"hundreds", 300, 1, 100000},
                        {"thousands, tiny keys", 3000, 1e-9, 100000}};
  std::mt19937_64 gen(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> rank(c.n);
    std::iota(rank.begin(), rank.end(), 0u);
    std::shuffle(rank.begin(), rank.end(), gen);
    Calendar cal = MakeCalendar(c.n);
    Reference ref(c.n, rank);
    double now = 0;
    int popped = 0;
    for (int op = 0; op < c.operations; ++op) {
      const std::uint32_t i = static_cast<std::uint32_t>(gen() % c.n);
      switch (gen() % 8) {
        case 0:
        case 1:
        case 2: {  // set or change a key
          const double k = LaterKey(gen, now, c.scale);
          Reschedule(cal, i, k);
          ref.Set(i, k);
          break;
        }
        case 3:  // take one out
          Reschedule(cal, i, kInf);
          ref.Set(i, kInf);
          break;
        case 7:
          if (gen() % 16 == 0) {  // a new clock origin at now, and the calendar laid out anew
            for (std::uint32_t j = 0; j < c.n; ++j) {
              const double k = cal.key[j] - now;
              cal.key[j] = k;
              ref.Set(j, k);
            }
            LayOutCalendar(cal);
            now = 0;
            break;
          }
          [[fallthrough]];
        default: {  // the earliest happens and has its next event predicted
          const std::uint32_t e = Earliest(cal, rank.data());
          ASSERT_EQ(e, ref.Earliest()) << "operation " << op;
          if (e == kNotWaiting) break;
          ASSERT_EQ(cal.key[e], ref.key[e]);
          now = cal.key[e];
          const double k = LaterKey(gen, now, c.scale);
          Reschedule(cal, e, k);
          ref.Set(e, k);
          ++popped;
        }
      }
    }
    EXPECT_GT(popped, c.operations / 4);
    // Whatever is left comes out in order.
    for (;;) {
      const std::uint32_t e = Earliest(cal, rank.data());
      ASSERT_EQ(e, ref.Earliest());
      if (e == kNotWaiting) break;
      Reschedule(cal, e, kInf);
      ref.Set(e, kInf);
    }
  }
}

TEST(Calendar, EqualKeysComeInTheOrderOfTheirRanks) {
  const std::vector<std::uint32_t> rank = {3, 0, 2, 1};
  Calendar cal = MakeCalendar(4);
  for (std::uint32_t i = 0; i < 4; ++i) Reschedule(cal, i, 2.5);
  LayOutCalendar(cal);
  for (std::uint32_t want : {1u, 3u, 2u, 0u}) {
    EXPECT_EQ(Earliest(cal, rank.data()), want);
    Reschedule(cal, want, kInf);
  }
  EXPECT_EQ(Earliest(cal, rank.data()), kNotWaiting);
}

}  // namespace
}  // namespace gasbox
