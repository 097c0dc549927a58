#include "measure/Msd.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "measure/Shown.h"

namespace gasbox {

namespace {

// Every lag up to this many samples, then kPerDoubling a doubling: dense where the motion
// turns from ballistic to diffusive, sparse where the MSD is a straight line.
constexpr std::int64_t kDenseLags = 16;
constexpr double kPerDoubling = 8;

std::vector<std::int64_t> LagGrid(std::int64_t maxLag) {
  std::vector<std::int64_t> lags;
  for (std::int64_t l = 1; l <= std::min(kDenseLags, maxLag); ++l) lags.push_back(l);
  for (double x = kDenseLags;;) {
    x *= std::exp2(1 / kPerDoubling);
    const auto l = static_cast<std::int64_t>(std::llround(x));
    if (l >= maxLag) break;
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

bool MsdWants(const Msd& msd, std::int64_t t) {
  if (Begins(msd, t)) return true;
  for (const MsdOrigin& o : msd.origins) {
    if (o.sample >= 0 && LagIndex(msd, t - o.sample)) return true;
  }
  return false;
}

std::vector<MsdRow> MsdTable(const Msd& msd) {
  std::vector<MsdRow> rows;
  for (std::size_t k = 0; k < msd.lags.size() && msd.msd[k].levels[0].count > 0; ++k) {
    const BlockEstimate squares = Estimate(msd.msd[k]), along = Estimate(msd.vr[k]);
    rows.push_back({static_cast<double>(msd.lags[k]) * msd.dt, squares.mean,
                    squares.plateau ? squares.error : NAN, along.mean,
                    along.plateau ? along.error : NAN});
  }
  return rows;
}

bool MsdUnused(const Msd& msd) {
  return msd.msd.front().levels[0].count == 0 &&
         std::none_of(msd.origins.begin(), msd.origins.end(),
                      [](const MsdOrigin& o) { return o.sample >= 0; });
}

void SampleMsd(Msd& msd, std::int64_t t, const std::vector<coord3D>& X,
               const std::vector<coord3D>& V) {
  const std::size_t N = X.size();
  for (MsdOrigin& o : msd.origins) {
    if (o.sample < 0) continue;
    const std::optional<std::size_t> k = LagIndex(msd, t - o.sample);
    if (!k) continue;
    double squares = 0, along = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const coord3D dr = VectorDif(X[i], o.x[i]);
      squares += VectScalIncrease(dr, dr);
      along += VectScalIncrease(o.v[i], dr);
    }
    const double meanSquare = squares / N, vr = along / (3.0 * N);
    AddSample(msd.msd[*k], meanSquare);
    AddSample(msd.vr[*k], vr);
    o.einstein += msd.einsteinWeight[*k] * meanSquare;
    o.greenKubo += msd.greenKuboWeight[*k] * vr;
    if (*k + 1 == msd.lags.size()) {
      // A window of one lag spans no time: no D.
      if (msd.window + 1 < msd.lags.size()) {
        AddSample(msd.einstein, o.einstein);
        AddSample(msd.greenKubo, o.greenKubo);
      }
      o.sample = -1;
    }
  }
  if (!Begins(msd, t)) return;
  for (MsdOrigin& o : msd.origins) {
    if (o.sample >= 0) continue;
    // Assigned, not built anew: the slot keeps its arrays from origin to origin.
    o.sample = t;
    o.x.assign(X.begin(), X.end());
    o.v.assign(V.begin(), V.end());
    o.einstein = o.greenKubo = 0;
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
  if (!AllPeriodic(p.boundary)) return {};
  return {Estimate(msd.einstein), Estimate(msd.greenKubo)};
}

}  // namespace

void MsdObservable::Summary(std::ostream& out, const RunReport& report) const {
  const GasParams& p = p_;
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
}

void MsdObservable::JsonAbsent(nlohmann::json& results) {
  for (const char* name : {"diffusion", "diffusion_green_kubo"}) {
    results[name] = JsonFigure(NAN);
    PutError(results, name, BlockEstimate{});
  }
}

void MsdObservable::Json(nlohmann::json& results, const RunReport&) const {
  const Diffusion d = DiffusionOf(p_, msd_);
  results["diffusion"] = JsonFigure(d.einstein.mean);
  PutError(results, "diffusion", d.einstein);
  results["diffusion_green_kubo"] = JsonFigure(d.greenKubo.mean);
  PutError(results, "diffusion_green_kubo", d.greenKubo);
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
  return table;
}

void MsdObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  const Msd& msd = msd_;
  integers["msd"] = {msd.first, msd.every, msd.lags.back(),
                     static_cast<std::int64_t>(msd.origins.size())};
  std::vector<std::int64_t>& samples = integers["msd_origin_samples"];
  std::vector<double>& held = reals["msd_origins"];
  for (const MsdOrigin& o : msd.origins) {
    samples.push_back(o.sample);
    held.insert(held.end(), {o.einstein, o.greenKubo});
    for (const std::vector<coord3D>* a : {&o.x, &o.v}) {
      for (const coord3D& q : *a) held.insert(held.end(), {q.x, q.y, q.z});
    }
  }
  std::vector<BlockAverager> all = msd.msd;
  all.insert(all.end(), msd.vr.begin(), msd.vr.end());
  all.insert(all.end(), {msd.einstein, msd.greenKubo});
  PutBlocks(reals, integers, "msd_blocks", all.data(), all.size());
}

void MsdObservable::Restore(const Resume& from) {
  const auto shape = from.integers.find("msd");
  const auto samples = from.integers.find("msd_origin_samples");
  const auto held = from.reals.find("msd_origins");
  if (shape == from.integers.end() || samples == from.integers.end() || held == from.reals.end()) {
    return;
  }
  Msd msd = msd_;
  const std::size_t slots = msd.origins.size();
  const std::size_t N = p_.N;
  if (shape->second != std::vector<std::int64_t>{msd.first, msd.every, msd.lags.back(),
                                                 static_cast<std::int64_t>(slots)} ||
      samples->second.size() != slots || held->second.size() != slots * (2 + 6 * N)) {
    return;
  }
  std::vector<BlockAverager> all(2 * msd.lags.size() + 2);
  if (!GetBlocks(from.reals, from.integers, "msd_blocks", all.data(), all.size())) return;
  const auto lagEnd = all.begin() + static_cast<std::ptrdiff_t>(msd.lags.size());
  msd.msd.assign(all.begin(), lagEnd);
  msd.vr.assign(lagEnd, all.end() - 2);
  msd.einstein = all[all.size() - 2];
  msd.greenKubo = all.back();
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
