/*
 * Follows time origins over a grid of lags to build the mean squared displacement and two
 * estimates of D, and serves them as a run observable. MakeMsd fixes the lags, the window of upper
 * lags with each lag's weights in the two D's, and the number of origin slots. At each sample,
 * SampleMsd adds every held origin that has reached a grid lag to that lag's averagers and to its
 * window sums. It frees the origins at the longest lag after passing their D's to the blocks, and
 * then places a new origin in a free slot. Save and Restore write and read the slots and blocks in
 * one fixed order.
 */
#include "measure/Msd.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "measure/Shown.h"

namespace gasbox {

namespace {

// Every lag up to this many samples, then kPerDoubling a doubling: dense where the motion
// turns from ballistic to diffusive, sparse where the MSD is a straight line.
constexpr std::int64_t kDenseLags = 16;
constexpr double kPerDoubling = 8;

// Example for maxLag 40: lags 1 to 16, then 16 times 2^(1/8) per step, rounded, giving 17, 19, 21,
// 23, 25, 27, 29, 32, 35 and 38. The loop stops when 41 passes 40, and 40 itself is added last.
// For maxLag 16 or less, the first loop ends at maxLag and nothing else is added.
std::vector<std::int64_t> LagGrid(std::int64_t maxLag) {
  std::vector<std::int64_t> lags;
  for (std::int64_t l = 1; l <= std::min(kDenseLags, maxLag); ++l) lags.push_back(l);
  for (double x = kDenseLags;;) {
    x *= std::exp2(1 / kPerDoubling);
    const auto l = static_cast<std::int64_t>(std::llround(x));
    if (l >= maxLag) break;
    // This check keeps the grid strictly increasing, as LagIndex's binary search needs.
    if (l > lags.back()) lags.push_back(l);
  }
  if (lags.back() < maxLag) lags.push_back(maxLag);
  return lags;
}

}  // namespace

Msd MakeMsd(double dt, std::int64_t first, std::int64_t maxLag, std::int64_t every) {
  Msd msd;
  msd.dt = dt;
  msd.first = first;
  msd.every = std::max<std::int64_t>(1, every);
  msd.lags = LagGrid(std::max<std::int64_t>(1, maxLag));
  const std::int64_t longest = msd.lags.back();
  while (msd.window + 1 < msd.lags.size() && 2 * msd.lags[msd.window] < longest) ++msd.window;
  msd.einsteinWeight.assign(msd.lags.size(), 0);
  msd.greenKuboWeight.assign(msd.lags.size(), 0);
  const std::size_t last = msd.lags.size() - 1;
  // Einstein weights only the window's ends, giving (MSD(t2) - MSD(t1)) / 6 span. Green-Kubo gives
  // each lag half of each interval it bounds, over span, which is the trapezoid mean of D(t);
  // those weights sum to 1. With a window of one lag, both sets stay zero.
  if (msd.window < last) {
    const auto time = [&](std::size_t k) { return static_cast<double>(msd.lags[k]) * dt; };
    const double span = time(last) - time(msd.window);
    msd.einsteinWeight[msd.window] = -1 / (6 * span);
    msd.einsteinWeight[last] = 1 / (6 * span);
    for (std::size_t k = msd.window; k < last; ++k) {
      msd.greenKuboWeight[k] += (time(k + 1) - time(k)) / (2 * span);
      msd.greenKuboWeight[k + 1] += (time(k + 1) - time(k)) / (2 * span);
    }
  }
  msd.msd.resize(msd.lags.size());
  msd.vr.resize(msd.lags.size());
  // An origin holds its slot for `longest` samples and is freed at its last lag before that same
  // sample places a new origin. So ceil(longest / every) slots hold every origin followed at once,
  // e.g. 40 slots for every 1.
  msd.origins.resize(static_cast<std::size_t>(MsdOriginsHeld(longest, msd.every)));
  return msd;
}

namespace {

// The grid index of a lag, or none.
std::optional<std::size_t> LagIndex(const Msd& msd, std::int64_t age) {
  const auto at = std::lower_bound(msd.lags.begin(), msd.lags.end(), age);
  if (at == msd.lags.end() || *at != age) return std::nullopt;
  return static_cast<std::size_t>(at - msd.lags.begin());
}

bool Begins(const Msd& msd, std::int64_t t) {
  return t >= msd.first && (t - msd.first) % msd.every == 0;
}

}  // namespace

// Checks each held origin's age against the grid, so the cost grows with the number of slots times
// the log of the number of lags.
bool MsdWants(const Msd& msd, std::int64_t t) {
  if (Begins(msd, t)) return true;
  for (const MsdOrigin& o : msd.origins) {
    if (o.sample >= 0 && LagIndex(msd, t - o.sample)) return true;
  }
  return false;
}

// Species indices in `of` must be below `species`; the counts are kept as doubles so the sums can
// be divided by them.
void FollowSpecies(Msd& msd, const std::vector<std::uint16_t>& of, std::size_t species) {
  msd.of = of;
  msd.count.assign(species, 0);
  for (const std::uint16_t k : of) ++msd.count[k];
  msd.msdOf.assign(species * msd.lags.size(), {});
  msd.vrOf.assign(species * msd.lags.size(), {});
  msd.einsteinOf.assign(species, {});
  msd.greenKuboOf.assign(species, {});
  msd.squaresOf.assign(species, 0);
  msd.alongOf.assign(species, 0);
}

namespace {

std::vector<MsdRow> Rows(const Msd& msd, const BlockAverager* squares, const BlockAverager* vr) {
  std::vector<MsdRow> rows;
  // Rows stop at the first lag that no origin has reached. This is judged by the all-sphere MSD
  // even for a species, so each species' table has as many rows as the whole one.
  for (std::size_t k = 0; k < msd.lags.size() && msd.msd[k].levels[0].count > 0; ++k) {
    const BlockEstimate s = Estimate(squares[k]), along = Estimate(vr[k]);
    rows.push_back({static_cast<double>(msd.lags[k]) * msd.dt, s.mean, s.plateau ? s.error : NAN,
                    along.mean, along.plateau ? along.error : NAN});
  }
  return rows;
}

}  // namespace

std::vector<MsdRow> MsdTable(const Msd& msd) { return Rows(msd, msd.msd.data(), msd.vr.data()); }

std::vector<MsdRow> MsdTableOf(const Msd& msd, std::size_t species) {
  const std::size_t first = species * msd.lags.size();
  return Rows(msd, &msd.msdOf[first], &msd.vrOf[first]);
}

bool MsdUnused(const Msd& msd) {
  // Unused means lag 1 has no sample and no slot holds an origin.
  return msd.msd.front().levels[0].count == 0 &&
         std::none_of(msd.origins.begin(), msd.origins.end(),
                      [](const MsdOrigin& o) { return o.sample >= 0; });
}

void SampleMsd(Msd& msd, std::int64_t t, const std::vector<coord3D>& X,
               const std::vector<coord3D>& V) {
  const std::size_t N = X.size();
  for (MsdOrigin& o : msd.origins) {
    if (o.sample < 0) continue;
    // Age 0, the origin's own sample, is not a lag of the grid, so an origin is first sampled at
    // lag 1.
    const std::optional<std::size_t> k = LagIndex(msd, t - o.sample);
    if (!k) continue;
    double squares = 0, along = 0;
    const std::size_t S = msd.count.size();
    if (S == 0) {
      for (std::size_t i = 0; i < N; ++i) {
        const coord3D dr = VectorDif(X[i], o.x[i]);
        squares += VectScalIncrease(dr, dr);
        along += VectScalIncrease(o.v[i], dr);
      }
    } else {
      std::fill(msd.squaresOf.begin(), msd.squaresOf.end(), 0);
      std::fill(msd.alongOf.begin(), msd.alongOf.end(), 0);
      for (std::size_t i = 0; i < N; ++i) {
        const coord3D dr = VectorDif(X[i], o.x[i]);
        const double square = VectScalIncrease(dr, dr), a = VectScalIncrease(o.v[i], dr);
        squares += square;
        along += a;
        msd.squaresOf[msd.of[i]] += square;
        msd.alongOf[msd.of[i]] += a;
      }
    }
    // vr is <v(0) . dr(t)> / 3, the running D(t) as the Green-Kubo integral to t. The weights are
    // zero outside the window, so only window lags change the origin's sums.
    const double meanSquare = squares / N, vr = along / (3.0 * N);
    AddSample(msd.msd[*k], meanSquare);
    AddSample(msd.vr[*k], vr);
    o.einstein += msd.einsteinWeight[*k] * meanSquare;
    o.greenKubo += msd.greenKuboWeight[*k] * vr;
    for (std::size_t s = 0; s < S; ++s) {
      // A species of no spheres has no figures.
      if (!(msd.count[s] > 0)) continue;
      const double speciesSquare = msd.squaresOf[s] / msd.count[s],
                   speciesVr = msd.alongOf[s] / (3.0 * msd.count[s]);
      AddSample(msd.msdOf[s * msd.lags.size() + *k], speciesSquare);
      AddSample(msd.vrOf[s * msd.lags.size() + *k], speciesVr);
      o.einsteinOf[s] += msd.einsteinWeight[*k] * speciesSquare;
      o.greenKuboOf[s] += msd.greenKuboWeight[*k] * speciesVr;
    }
    // At the longest lag the origin is complete: its window sums are one sample of each D, and its
    // slot is freed for reuse.
    if (*k + 1 == msd.lags.size()) {
      // A window of one lag spans no time: no D.
      if (msd.window + 1 < msd.lags.size()) {
        AddSample(msd.einstein, o.einstein);
        AddSample(msd.greenKubo, o.greenKubo);
        for (std::size_t s = 0; s < S; ++s) {
          if (!(msd.count[s] > 0)) continue;
          AddSample(msd.einsteinOf[s], o.einsteinOf[s]);
          AddSample(msd.greenKuboOf[s], o.greenKuboOf[s]);
        }
      }
      o.sample = -1;
    }
  }
  // New origins are placed after the release above, so a slot freed at this sample can take the
  // new origin; if no slot is free, sample t starts no origin.
  if (!Begins(msd, t)) return;
  for (MsdOrigin& o : msd.origins) {
    if (o.sample >= 0) continue;
    // Assigned, not built anew: the slot keeps its arrays from origin to origin.
    o.sample = t;
    o.x.assign(X.begin(), X.end());
    o.v.assign(V.begin(), V.end());
    o.einstein = o.greenKubo = 0;
    o.einsteinOf.assign(msd.count.size(), 0);
    o.greenKuboOf.assign(msd.count.size(), 0);
    return;
  }
}

MsdObservable::MsdObservable(const GasParams& p, Msd msd) : p_(p), msd_(std::move(msd)) {}

unsigned MsdObservable::Needs(std::int64_t t) const {
  return MsdWants(msd_, t) ? kUnwrapped | kVelocities : kNoParticles;
}

void MsdObservable::Record(const Instant& now) {
  if (MsdWants(msd_, now.t)) SampleMsd(msd_, now.t, *now.particles.unwrapped, *now.particles.V);
}

unsigned MsdObservable::NeedsAtBegin(std::int64_t t) const {
  // Only the very first origin is taken here, at the start of a piece when nothing has been taken
  // yet.
  return MsdUnused(msd_) && t == msd_.first ? kUnwrapped | kVelocities : kNoParticles;
}

void MsdObservable::Begin(std::int64_t t, const Particles& particles) {
  if (NeedsAtBegin(t)) SampleMsd(msd_, msd_.first, *particles.unwrapped, *particles.V);
}

namespace {

// D from the slope and from the velocity autocorrelation, in a periodic box; none with walls.
struct Diffusion {
  BlockEstimate einstein, greenKubo;
};

Diffusion DiffusionOf(const GasParams& p, const Msd& msd) {
  // D needs every axis periodic; otherwise the estimates stay at their defaults, with NaN mean and
  // error.
  if (!AllPeriodic(p.boundary)) return {};
  return {Estimate(msd.einstein), Estimate(msd.greenKubo)};
}

Diffusion SpeciesDiffusion(const GasParams& p, const Msd& msd, std::size_t species) {
  if (!AllPeriodic(p.boundary)) return {};
  return {Estimate(msd.einsteinOf[species]), Estimate(msd.greenKuboOf[species])};
}

}  // namespace

void MsdObservable::Summary(std::ostream& out, const RunReport& report) const {
  const GasParams& p = p_;
  // With any wall the summary prints no D, although the MSD table is still kept.
  if (AnyWall(p.boundary)) {
    out << "diffusion           n/a  (walls bound the displacement; the MSD is as moved)\n";
    return;
  }
  const Diffusion d = DiffusionOf(p, msd_);
  const double longest = static_cast<double>(msd_.lags.back()) * msd_.dt;
  out << "diffusion           D " << Figure(d.einstein.mean) << Error(d.einstein)
      << "  (MSD rise from " << static_cast<double>(msd_.lags[msd_.window]) * msd_.dt << " to "
      << longest << ", " << d.einstein.samples << " origins)\n"
      << "                    D " << Figure(d.greenKubo.mean) << Error(d.greenKubo)
      << "  (Green-Kubo, velocity autocorrelation)";
  if (p.r > 0) out << "; Enskog " << Figure(report.figures.enskogDiffusion);
  out << "\n";
  for (std::size_t k = 0; k < msd_.count.size(); ++k) {
    const Diffusion s = SpeciesDiffusion(p, msd_, k);
    std::string label = "diffusion species " + std::to_string(k);
    // Pads the label to at least 20 characters with at least one trailing space: "diffusion
    // species 0" (19 characters) becomes 20, and "diffusion species 10" (20) becomes 21.
    label.resize(std::max<std::size_t>(label.size() + 1, 20), ' ');
    out << label << "D " << Figure(s.einstein.mean) << Error(s.einstein) << "  (MSD rise); "
        << Figure(s.greenKubo.mean) << Error(s.greenKubo) << "  (Green-Kubo)\n";
  }
}

void MsdObservable::JsonAbsent(nlohmann::json& results) {
  // These are the same keys Json writes for the whole gas, here with NaN values and the errors of
  // an empty estimate.
  for (const char* name : {"diffusion", "diffusion_green_kubo"}) {
    results[name] = JsonFigure(NAN);
    PutError(results, name, BlockEstimate{});
  }
}

void MsdObservable::Json(nlohmann::json& results, const RunReport&) const {
  // With walls, DiffusionOf gives empty estimates, so the keys are still present but hold NaN.
  const Diffusion d = DiffusionOf(p_, msd_);
  results["diffusion"] = JsonFigure(d.einstein.mean);
  PutError(results, "diffusion", d.einstein);
  results["diffusion_green_kubo"] = JsonFigure(d.greenKubo.mean);
  PutError(results, "diffusion_green_kubo", d.greenKubo);
  for (std::size_t k = 0; k < msd_.count.size(); ++k) {
    const Diffusion s = SpeciesDiffusion(p_, msd_, k);
    const std::string einstein = "diffusion_" + std::to_string(k),
                      greenKubo = "diffusion_green_kubo_" + std::to_string(k);
    results[einstein] = JsonFigure(s.einstein.mean);
    PutError(results, einstein, s.einstein);
    results[greenKubo] = JsonFigure(s.greenKubo.mean);
    PutError(results, greenKubo, s.greenKubo);
  }
}

std::optional<Table> MsdObservable::Tabulate() const {
  Table table{{"time", {}, true},
              {"msd", {}, false},
              {"msd_error", {}, false},
              {"d_green_kubo", {}, false},
              {"d_green_kubo_error", {}, false}};
  for (const MsdRow& row : MsdTable(msd_)) {
    const double cells[5] = {row.time, row.msd, row.msdError, row.greenKubo, row.greenKuboError};
    for (int c = 0; c < 5; ++c) table[c].values.push_back(cells[c]);
  }
  // Each species adds an MSD column and an error column after the first five; their lengths match
  // the first columns because Rows stops at the same lag.
  for (std::size_t k = 0; k < msd_.count.size(); ++k) {
    const std::string name = "msd_" + std::to_string(k);
    TableColumn squares{name, {}, false}, error{name + "_error", {}, false};
    for (const MsdRow& row : MsdTableOf(msd_, k)) {
      squares.values.push_back(row.msd);
      error.values.push_back(row.msdError);
    }
    table.push_back(std::move(squares));
    table.push_back(std::move(error));
  }
  return table;
}

void MsdObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  const Msd& msd = msd_;
  // Restore compares this shape, including the slot count, before reading anything back.
  integers["msd"] = {msd.first, msd.every, msd.lags.back(),
                     static_cast<std::int64_t>(msd.origins.size())};
  std::vector<std::int64_t>& samples = integers["msd_origin_samples"];
  std::vector<double>& held = reals["msd_origins"];
  // Each slot, free or held, writes its sample (negative when free), then its two window sums,
  // then x and v as x, y, z triples.
  for (const MsdOrigin& o : msd.origins) {
    samples.push_back(o.sample);
    held.insert(held.end(), {o.einstein, o.greenKubo});
    for (const std::vector<coord3D>* a : {&o.x, &o.v}) {
      for (const coord3D& q : *a) held.insert(held.end(), {q.x, q.y, q.z});
    }
  }
  // The blocks go in the order msd per lag, vr per lag, einstein, greenKubo; Restore slices them
  // in that same order.
  std::vector<BlockAverager> all = msd.msd;
  all.insert(all.end(), msd.vr.begin(), msd.vr.end());
  all.insert(all.end(), {msd.einstein, msd.greenKubo});
  PutBlocks(reals, integers, "msd_blocks", all.data(), all.size());
  const std::size_t S = msd.count.size();
  if (S == 0) return;
  // Each species': every slot's window sums, and the blocks of its lags and D's.
  integers["msd_species"] = {static_cast<std::int64_t>(S)};
  std::vector<double>& sums = reals["msd_species_origins"];
  for (const MsdOrigin& o : msd.origins) {
    // Two sums per species per slot, slot-major, with zeros where a slot has no per-species sums
    // yet.
    for (std::size_t k = 0; k < S; ++k) {
      sums.push_back(k < o.einsteinOf.size() ? o.einsteinOf[k] : 0);
      sums.push_back(k < o.greenKuboOf.size() ? o.greenKuboOf[k] : 0);
    }
  }
  std::vector<BlockAverager> each = msd.msdOf;
  each.insert(each.end(), msd.vrOf.begin(), msd.vrOf.end());
  each.insert(each.end(), msd.einsteinOf.begin(), msd.einsteinOf.end());
  each.insert(each.end(), msd.greenKuboOf.begin(), msd.greenKuboOf.end());
  PutBlocks(reals, integers, "msd_species_blocks", each.data(), each.size());
}

void MsdObservable::Restore(const Resume& from) {
  const auto shape = from.integers.find("msd");
  const auto samples = from.integers.find("msd_origin_samples");
  const auto held = from.reals.find("msd_origins");
  if (shape == from.integers.end() || samples == from.integers.end() || held == from.reals.end()) {
    return;
  }
  // Works on a copy and assigns msd_ only at the end, so any failing check leaves the fresh state
  // untouched.
  Msd msd = msd_;
  const std::size_t slots = msd.origins.size();
  const std::size_t N = p_.N;
  // The checkpoint must match this run's first sample, every, longest lag and slot count, e.g. {0,
  // 1, 40, 40}. It must also have one sample and 2 + 6 N reals per slot.
  if (shape->second != std::vector<std::int64_t>{msd.first, msd.every, msd.lags.back(),
                                                 static_cast<std::int64_t>(slots)} ||
      samples->second.size() != slots || held->second.size() != slots * (2 + 6 * N)) {
    return;
  }
  std::vector<BlockAverager> all(2 * msd.lags.size() + 2);
  if (!GetBlocks(from.reals, from.integers, "msd_blocks", all.data(), all.size())) return;
  const auto lagEnd = all.begin() + static_cast<std::ptrdiff_t>(msd.lags.size());
  msd.msd.assign(all.begin(), lagEnd);
  // msd gets the first L blocks and vr the next L, which leaves the last two for the two D's.
  msd.vr.assign(lagEnd, all.end() - 2);
  msd.einstein = all[all.size() - 2];
  msd.greenKubo = all.back();
  const std::size_t S = msd.count.size(), L = msd.lags.size();
  // The species themselves are not saved: S comes from this run's FollowSpecies and must equal the
  // checkpoint's value.
  if (S > 0) {
    const auto kinds = from.integers.find("msd_species");
    const auto sums = from.reals.find("msd_species_origins");
    std::vector<BlockAverager> each(2 * S * L + 2 * S);
    if (kinds == from.integers.end() || sums == from.reals.end() ||
        kinds->second != std::vector<std::int64_t>{static_cast<std::int64_t>(S)} ||
        sums->second.size() != slots * 2 * S ||
        !GetBlocks(from.reals, from.integers, "msd_species_blocks", each.data(), each.size())) {
      return;
    }
    const auto at = [&](std::size_t n) { return each.begin() + static_cast<std::ptrdiff_t>(n); };
    msd.msdOf.assign(at(0), at(S * L));
    msd.vrOf.assign(at(S * L), at(2 * S * L));
    msd.einsteinOf.assign(at(2 * S * L), at(2 * S * L + S));
    msd.greenKuboOf.assign(at(2 * S * L + S), each.end());
    for (std::size_t slot = 0; slot < slots; ++slot) {
      MsdOrigin& origin = msd.origins[slot];
      origin.einsteinOf.resize(S);
      origin.greenKuboOf.resize(S);
      for (std::size_t k = 0; k < S; ++k) {
        // Slot-major pairs, as Save wrote them: with 3 species, slot 1 starts at index 6.
        origin.einsteinOf[k] = sums->second[(slot * S + k) * 2];
        origin.greenKuboOf[k] = sums->second[(slot * S + k) * 2 + 1];
      }
    }
  }
  // Walks the reals slot by slot: two window sums, then N positions and N velocities of three
  // values each.
  const double* at = held->second.data();
  for (std::size_t k = 0; k < slots; ++k) {
    MsdOrigin& origin = msd.origins[k];
    origin.sample = samples->second[k];
    origin.einstein = at[0];
    origin.greenKubo = at[1];
    at += 2;
    for (std::vector<coord3D>* a : {&origin.x, &origin.v}) {
      a->resize(N);
      for (coord3D& q : *a) {
        q = {at[0], at[1], at[2]};
        at += 3;
      }
    }
  }
  msd_ = std::move(msd);
}

}  // namespace gasbox
