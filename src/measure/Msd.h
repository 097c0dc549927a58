#pragma once

#include <cstdint>
#include <vector>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"
#include "model/Vectors.h"

namespace gasbox {

// The mean squared displacement and the self-diffusion coefficient D, from time origins taken
// at regular samples, each followed over a grid of lags (every lag up to 16 samples, then eight
// a doubling) up to the longest. Positions must be unwrapped: along periodic axes the images
// crossed are added back.
//
// D comes twice from the same origins, each the mean of the running D(t) over the upper half of
// the lags, [t1, t2]: from the MSD's rise across it, (MSD(t2) - MSD(t1)) / 6 (t2 - t1)
// (Einstein), and from the velocity autocorrelation integrated to each lag, D(t) =
// <v(0) . dr(t)> / 3, averaged over it by the trapezoid rule (Green-Kubo). The integral of v
// over [0, t] is the displacement, so D(t) needs no quadrature between samples; and as both
// average the same D(t), they agree within their errors even where it has not levelled yet.
// Each origin gives one value of each; their errors are by blocking over the origins in order.
struct MsdOrigin {
  std::int64_t sample = -1;  // none where negative
  std::vector<coord3D> x, v;
  double einstein = 0, greenKubo = 0;           // the window's sums so far
  std::vector<double> einsteinOf, greenKuboOf;  // each species' (spheres of several sizes)
};

struct Msd {
  double dt = 0;                   // time between samples
  std::int64_t every = 1;          // samples between origins
  std::int64_t first = 0;          // the sample of the first origin
  std::vector<std::int64_t> lags;  // in samples, increasing
  // Weights of each lag's MSD and D(t) in an origin's two D's: nonzero in the window only.
  std::vector<double> einsteinWeight, greenKuboWeight;
  std::size_t window = 0;             // the first lag of the window
  std::vector<BlockAverager> msd;     // per lag, over origins
  std::vector<BlockAverager> vr;      // per lag: <v(0) . dr(t)> / 3, over origins
  BlockAverager einstein, greenKubo;  // D of each origin followed to the longest lag
  std::vector<MsdOrigin> origins;     // those being followed, in slots reused
  // Spheres of several sizes: each one's species, and each species' own figures, as those of
  // every sphere (msdOf, vrOf: species k's lag l at k * lags + l); empty for one size.
  std::vector<std::uint16_t> of;
  std::vector<double> count;  // spheres of each species
  std::vector<BlockAverager> msdOf, vrOf, einsteinOf, greenKuboOf;
  std::vector<double> squaresOf, alongOf;  // workspace of one lag
};

// Origins from sample first, every `every` samples, followed to maxLag samples of dt each;
// MsdOriginsHeld of them at once, each 48 bytes a particle.
Msd MakeMsd(double dt, std::int64_t first, std::int64_t maxLag, std::int64_t every);

// Follows each of the species too, of the spheres' species `of` (from 0, below species).
void FollowSpecies(Msd& msd, const std::vector<std::uint16_t>& of, std::size_t species);

// Whether sample t needs the positions: an origin begins, or one reaches a lag of the grid.
bool MsdWants(const Msd& msd, std::int64_t t);

// Whether no origin has been taken yet.
bool MsdUnused(const Msd& msd);

// Sample t's unwrapped positions and velocities into the origins it concerns.
void SampleMsd(Msd& msd, std::int64_t t, const std::vector<coord3D>& X,
               const std::vector<coord3D>& V);

// The MSD as the averages stand, a row a lag that some origin has reached: the time, the MSD
// and the velocity integral <v(0) . dr(t)> / 3 (D as the Green-Kubo integral to that time),
// each with its error (NaN where its blocks have not settled).
struct MsdRow {
  double time, msd, msdError, greenKubo, greenKuboError;
};
std::vector<MsdRow> MsdTable(const Msd& msd);
// The same of one species.
std::vector<MsdRow> MsdTableOf(const Msd& msd, std::size_t species);

// Origins held at once for a longest lag followed from origins every `every` samples.
inline std::int64_t MsdOriginsHeld(std::int64_t maxLag, std::int64_t every) {
  return (maxLag + every - 1) / every;
}

// The MSD of a run, of the unwrapped positions and the velocities at the instants its origins
// need; its table the CSV's columns. The summary and the JSON give the two D's in a periodic
// box; with walls the displacement is as moved, and there is no D. Spheres of several sizes
// have each species' MSD and D's beside every sphere's.
class MsdObservable : public ObservableOf<MsdObservable> {
 public:
  // The MSD from its first origin on, in a gas of p.
  MsdObservable(const GasParams& p, Msd msd);

  unsigned Needs(std::int64_t t) const override;
  void Record(const Instant& now) override;
  // Equilibration ends where a piece of the run begins: its state is the first origin.
  unsigned NeedsAtBegin(std::int64_t t) const override;
  void Begin(std::int64_t t, const Particles& particles) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  std::optional<Table> Tabulate() const override;
  // Its grid and origins (each slot's sample, window sums, positions and velocities), and every
  // lag's blocks, then the two D's.
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  // Continues the MSD where the checkpoint followed it as this run does (the same grid of lags
  // and origins); else begins afresh.
  void Restore(const Resume& from) override;

  // The JSON keys of a run without D.
  static void JsonAbsent(nlohmann::json& results);

  const Msd& msd() const { return msd_; }

 private:
  GasParams p_;
  Msd msd_;
};

}  // namespace gasbox
