/*
 * Measures the radial distribution of a mixture of hard spheres: the g of all pairs together and
 * the partial g_ij of each pair of species i <= j, each with its contact value, plus Z by the
 * virial route. MakePartialRdf works out once whether distances are binned on r or on the reduced
 * r/(r_a+r_b), along with each pair's weights and BMCSL contact value, and it sizes the workspace.
 * SamplePartialRdf counts one instant's pairs by cells, divides by the ideal gas's counts, and
 * feeds the block averagers. The observable samples at the instants its settings pick, reports
 * from those averagers, and saves them to checkpoints or takes them back.
 */
#include "measure/PartialRdf.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "measure/Shown.h"
#include "model/HardSpheres.h"

namespace gasbox {

namespace {

// Powers 0 to 5 of the radii summed, each species.
using Powers = std::array<double, 6>;

// Adds r^0 through r^5 of each sphere into its species' entry, so z.species values must lie below
// species. For example, one sphere of radius 0.5 gives {1, 0.5, 0.25, 0.125, 0.0625, 0.03125}.
std::vector<Powers> PowersOf(const ParticleSizes& z, std::size_t species) {
  std::vector<Powers> sums(species, Powers{});
  for (std::size_t a = 0; a < z.r.size(); ++a) {
    double power = 1;
    for (double& sum : sums[z.species[a]]) {
      sum += power;
      power *= z.r[a];
    }
  }
  return sums;
}

// Sums over ordered pairs of distinct spheres, a of species with sums A and b of B (the same
// species where same), of (r_a + r_b)^3, r_a r_b (r_a + r_b)^2 and r_a^2 r_b^2 (r_a + r_b).
std::array<double, 3> PairSums(const Powers& A, const Powers& B, bool same) {
  // Each entry expands its product binomially over every a in A and every b in B, so it includes a
  // == b where same. Two spheres of radius 1 give A = {2,2,2,2,2,2} and s[0] = 4+12+12+4 = 32;
  // subtracting 8*2 leaves 16, which is two ordered pairs of (1+1)^3.
  std::array<double, 3> s = {A[3] * B[0] + 3 * A[2] * B[1] + 3 * A[1] * B[2] + A[0] * B[3],
                             A[3] * B[1] + 2 * A[2] * B[2] + A[1] * B[3],
                             A[3] * B[2] + A[2] * B[3]};
  if (same) {
    // Less each sphere paired with itself: (2r)^3, 4 r^4, 2 r^5.
    s[0] -= 8 * A[3];
    s[1] -= 4 * A[4];
    s[2] -= 2 * A[5];
  }
  return s;
}

}  // namespace

PartialRdf MakePartialRdf(const GasParams& p, const ParticleSizes& z, double rmax,
                          std::uint32_t bins) {
  PartialRdf rdf;
  rdf.all = MakeRdf(p, rmax, bins);
  rdf.reach = rmax;
  rdf.species = static_cast<std::uint32_t>(p.mix.species.size());
  // Each species' radius, and whether any sphere has another than its species' (a file's
  // species may be of one radius to the bit, or spread).
  std::vector<double> radius(rdf.species, NAN);
  for (std::size_t a = 0; a < z.r.size(); ++a) {
    double& r = radius[z.species[a]];
    // The first sphere of a species fixes its radius, and any later sphere that differs in any bit
    // switches on reduced. Species 0 with radii 0.5, 0.5, 0.6 gives reduced.
    if (std::isnan(r)) r = z.r[a];
    rdf.reduced |= z.r[a] != r;
  }
  for (std::size_t k = 0; k < rdf.species; ++k) {
    // A species with no sphere takes its configured radius, so that sigma and BMCSL still have
    // one.
    if (std::isnan(radius[k])) radius[k] = p.mix.species[k].r;
  }
  rdf.N = p.N;
  rdf.volume = Volume(BoxOf(p));
  rdf.of = z.species;
  // The reach test keeps rmax in box units, while the bins are rescaled by 2 p.r and their shells
  // are recomputed in reduced units. With rmax 3, p.r 0.5 and 100 bins, all.rmax becomes 3 and the
  // width 0.03.
  if (rdf.reduced) {
    // Every pair within the reach in reduced units lies within rmax.
    rdf.radius = z.r;
    rdf.all.rmax = rmax / (2 * p.r);
    const double width = rdf.all.rmax / bins;
    for (std::uint32_t b = 0; b < bins; ++b) {
      const double lo = b * width, hi = (b + 1) * width;
      rdf.all.shell[b] = 4.0 / 3 * std::numbers::pi * (hi * hi * hi - lo * lo * lo);
    }
  }
  const std::size_t S = rdf.species;
  const std::vector<Powers> powers = PowersOf(z, S);
  // Sampling needs only the powers 0 to 3, which it uses for the ideal-gas partners weighted by
  // (r_i + r_b)^3.
  for (const Powers& q : powers) rdf.sums.push_back({q[0], q[1], q[2], q[3]});
  const DiameterMoments moments = MomentsOf(z.r, rdf.volume);
  for (std::size_t i = 0; i < S; ++i) {
    for (std::size_t j = i; j < S; ++j) {
      const std::array<double, 3> s = PairSums(powers[i], powers[j], i == j);
      // s[0] counts the ordered pairs of a in i and b in j. Within one species this already covers
      // both orders, while for unlike species it is doubled to add the (j, i) orders that g_ij
      // merges.
      rdf.weight.push_back(i == j ? s[0] : 2 * s[0]);
      const double ri = radius[i], rj = radius[j];
      rdf.sigma.push_back(rdf.reduced ? 1 : ri + rj);
      if (!rdf.reduced) {
        rdf.bmcsl.push_back(BmcslContact(moments, 2 * ri, 2 * rj));
      } else {
        // The pairs' d = 2 r_a r_b / (r_a + r_b) and its square, averaged with the weights of g.
        const double d = 2 * s[1] / s[0], d2 = 4 * s[2] / s[0];
        // A pair with no ordered pairs, such as a species holding a single sphere, has s[0] = 0,
        // and its BMCSL value is NaN rather than 0/0.
        rdf.bmcsl.push_back(
            s[0] > 0 ? BmcslContactOf(moments, moments.xi2 * d, moments.xi2 * moments.xi2 * d2)
                     : NAN);
      }
    }
  }
  // g and contact are kept for each unordered pair, but counts and ideal for each ordered pair,
  // because each centre fills the row of its own species.
  rdf.g.assign(PairCount(S), std::vector<BlockAverager>(bins));
  rdf.contact.resize(PairCount(S));
  rdf.counts.resize(S * S * bins);
  rdf.ideal.resize(S * S);
  rdf.centres.resize(S);
  return rdf;
}

void SamplePartialRdf(PartialRdf& rdf, const GasParams& p, const std::vector<coord3D>& X) {
  Rdf& all = rdf.all;
  // Sorts the positions into the cell lists that ForCellsAround walks below.
  SortByCell(all, X);
  // The workspace is zeroed on every sample, because only this one sample's counts are used.
  std::fill(rdf.counts.begin(), rdf.counts.end(), 0);
  std::fill(rdf.ideal.begin(), rdf.ideal.end(), 0);
  std::fill(rdf.centres.begin(), rdf.centres.end(), 0);
  const std::size_t S = rdf.species, bins = all.g.size();
  const bool reduced = rdf.reduced;
  // Distances are compared squared, so the square root is taken only for pairs within the reach.
  const double reach2 = rdf.reach * rdf.reach;
  // The bin is the distance times bins per unit of all.rmax. With rmax 3 and 100 bins, d = 1.5
  // falls in bin 50.
  const double perWidth = static_cast<double>(bins) / all.rmax;
  const int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  std::uint64_t centres = 0;
  const Box box = BoxOf(p);
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    const coord3D xi = X[i];
    // Only spheres that IsRdfCentre accepts count as centres or add to this sample's rows.
    if (!IsRdfCentre(box, rdf.reach, xi)) continue;
    ++centres;
    const std::size_t si = rdf.of[i];
    ++rdf.centres[si];
    const double ri = reduced ? rdf.radius[i] : 0;
    if (reduced) {
      // The partners of an ideal gas, each weighted by its contact distance cubed:
      // sum over the others of (r_i + r_b)^3, from the species' sums of powers of r_b.
      const double ri2 = ri * ri, ri3 = ri2 * ri;
      for (std::size_t sj = 0; sj < S; ++sj) {
        const std::array<double, 4>& q = rdf.sums[sj];
        // The species' sums include the centre itself, so 8 ri^3 is taken off. A centre of radius
        // 0.5 with one other sphere of radius 0.5 has q = {2, 1, 0.5, 0.25}, giving 2 - 1 = 1,
        // which is (0.5+0.5)^3.
        rdf.ideal[si * S + sj] +=
            q[0] * ri3 + 3 * ri2 * q[1] + 3 * ri * q[2] + q[3] - (sj == si ? 8 * ri3 : 0);
      }
    }
    // This centre's row is indexed by the partner's species, then by the bin.
    std::uint64_t* row = &rdf.counts[si * S * bins];
    std::uint32_t c[3];
    CellCoords(all.cells, CellOf(all.cells, xi), c);
    ForCellsAround(all.cells, c, lo, hi, [&](std::uint32_t cell, const coord3D& shift) {
      for (std::uint32_t k = all.start[cell]; k < all.start[cell + 1]; ++k) {
        const std::uint32_t j = all.order[k];
        if (j == i) continue;
        const double dx = X[j].x + shift.x - xi.x, dy = X[j].y + shift.y - xi.y,
                     dz = X[j].z + shift.z - xi.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < reach2) {
          const double d = std::sqrt(d2);
          const auto b =
              static_cast<std::size_t>((reduced ? d / (ri + rdf.radius[j]) : d) * perWidth);
          // Reduced, a small pair within the reach may lie beyond the last bin.
          if (b < bins || !reduced) ++row[rdf.of[j] * bins + std::min(b, bins - 1)];
        }
      }
    });
  }
  // With no centre, or fewer than two spheres, nothing is averaged and samples does not grow.
  if (centres == 0 || p.N < 2) return;
  const double V = rdf.volume;
  if (!reduced) {
    for (std::size_t si = 0; si < S; ++si) {
      for (std::size_t sj = 0; sj < S; ++sj) {
        // On r, the partners are the species' count less the centre itself when the species is the
        // same, times that species' centres.
        const double partners = rdf.sums[sj][0] - (si == sj ? 1 : 0);
        rdf.ideal[si * S + sj] = static_cast<double>(rdf.centres[si]) * partners;
      }
    }
  }
  // Dividing by V turns the partner counts into densities, for both branches.
  for (double& ideal : rdf.ideal) ideal /= V;
  // Every pair together: as one size on r (the others spread evenly over the box), else with
  // the partners' weights.
  std::fill(all.counts.begin(), all.counts.end(), 0);
  for (std::size_t pair = 0; pair < S * S; ++pair) {
    for (std::size_t b = 0; b < bins; ++b) all.counts[b] += rdf.counts[pair * bins + b];
  }
  double idealAll = 0;
  for (const double ideal : rdf.ideal) idealAll += ideal;
  const double density = (p.N - 1.0) / V;
  std::vector<double>& g = all.sampleG;
  g.resize(bins);
  for (std::size_t b = 0; b < bins; ++b) {
    // On r, this is the usual centres × (N−1)/V × shell. Reduced, it is the sum of every ordered
    // pair's weighted ideal density × shell.
    g[b] = static_cast<double>(all.counts[b]) /
           (reduced ? idealAll * all.shell[b] : centres * density * all.shell[b]);
    AddSample(all.g[b], g[b]);
  }
  // Only the reduced distance gives every pair one common contact at 1.
  if (reduced) {
    const double contact = ContactValue(all, g, 1);
    if (std::isfinite(contact)) AddSample(all.contact, contact);
  }
  std::vector<double>& gp = rdf.sampleG;
  gp.resize(bins);
  // Pairs skipped below keep NaN, so VirialRouteZ gives NaN for that sample if the pair has
  // weight.
  rdf.sampleContact.assign(PairCount(S), NAN);
  for (std::size_t si = 0; si < S; ++si) {
    for (std::size_t sj = si; sj < S; ++sj) {
      const std::size_t pair = PairIndex(si, sj, S);
      const std::uint64_t* ij = &rdf.counts[(si * S + sj) * bins];
      const std::uint64_t* ji = &rdf.counts[(sj * S + si) * bins];
      // Unlike species: both ways round, the centres of each with partners of the other.
      const double ideal =
          si == sj ? rdf.ideal[si * S + si] : rdf.ideal[si * S + sj] + rdf.ideal[sj * S + si];
      // Written as !(ideal > 0), this also skips a NaN ideal as well as zero.
      if (!(ideal > 0)) continue;
      for (std::size_t b = 0; b < bins; ++b) {
        // Unlike species add both orders' counts, matching the ideal summed above.
        const std::uint64_t n = si == sj ? ij[b] : ij[b] + ji[b];
        gp[b] = static_cast<double>(n) / (ideal * all.shell[b]);
        AddSample(rdf.g[pair][b], gp[b]);
      }
      const double contact = ContactValue(all, gp, rdf.sigma[pair]);
      rdf.sampleContact[pair] = contact;
      if (std::isfinite(contact)) AddSample(rdf.contact[pair], contact);
    }
  }
  // A sample whose Z is not finite is left out of virialZ, but it still counts in samples.
  const double Z = VirialRouteZ(rdf, rdf.sampleContact);
  if (std::isfinite(Z)) AddSample(rdf.virialZ, Z);
  ++rdf.samples;
}

double VirialRouteZ(const PartialRdf& rdf, const std::vector<double>& contact) {
  double sum = 0;
  // Pairs of zero weight are skipped, so their NaN contact does not spoil the sum.
  for (std::size_t pair = 0; pair < rdf.weight.size(); ++pair) {
    if (rdf.weight[pair] > 0) sum += rdf.weight[pair] * contact[pair];
  }
  // Summed over the ordered pairs, weight × g divided by N V equals rho sum_ij x_i x_j sigma_ij^3
  // g_ij.
  return 1 + 2 * std::numbers::pi / 3 * sum / (rdf.N * rdf.volume);
}

std::vector<RdfRow> PartialRdfTable(const PartialRdf& rdf, std::size_t pair) {
  std::vector<RdfRow> rows;
  const double width = rdf.all.rmax / static_cast<double>(rdf.g[pair].size());
  for (std::size_t b = 0; b < rdf.g[pair].size(); ++b) {
    const BlockEstimate e = Estimate(rdf.g[pair][b]);
    // r is each bin's centre, and the error is NaN until the blocks reach a plateau.
    rows.push_back({(static_cast<double>(b) + 0.5) * width, e.mean, e.plateau ? e.error : NAN});
  }
  return rows;
}

PartialRdfObservable::PartialRdfObservable(const GasParams& p, const ParticleSizes& z,
                                           const RdfSettings& settings)
    : p_(p), settings_(settings), rdf_(MakePartialRdf(p, z, settings.rmax, settings.bins)) {}

unsigned PartialRdfObservable::Needs(std::int64_t t) const {
  // With equilibrate 100 and every 10, positions are asked for at t = 110, 120 and so on, but not
  // at t = 100.
  const bool counted = t > settings_.equilibrate &&
                       static_cast<std::uint64_t>(t - settings_.equilibrate) % settings_.every == 0;
  return counted ? kPositions : kNoParticles;
}

void PartialRdfObservable::Record(const Instant& now) {
  // Record repeats the test from Needs, so it samples exactly when positions were asked for and X
  // is set.
  if (Needs(now.t)) SamplePartialRdf(rdf_, p_, *now.particles.X);
}

namespace {

// Each pair's contact value from its mean g by a polynomial of degree through bins bins.
std::vector<double> MeanContacts(const PartialRdf& rdf, int bins, int degree) {
  std::vector<double> contacts, mean;
  for (std::size_t pair = 0; pair < rdf.g.size(); ++pair) {
    mean.clear();
    // Takes each bin's mean from levels[0] of its averager.
    for (const BlockAverager& b : rdf.g[pair]) mean.push_back(b.levels[0].mean);
    contacts.push_back(ContactFit(rdf.all, mean, rdf.sigma[pair], bins, degree));
  }
  return contacts;
}

// An error by blocking with the extrapolation's model spread beside it.
BlockEstimate WithSpread(BlockEstimate e, double spread) {
  // Adds the blocking error and the model spread in quadrature, and leaves the error as it is when
  // either is not finite.
  if (std::isfinite(e.error) && std::isfinite(spread)) e.error = std::hypot(e.error, spread);
  return e;
}

struct PairContact {
  BlockEstimate value;
  double spread;
};

PairContact PairContactOf(const PartialRdf& rdf, std::size_t pair) {
  const double spread = ContactModelSpread(rdf.all, rdf.g[pair], rdf.sigma[pair]);
  return {WithSpread(Estimate(rdf.contact[pair]), spread), spread};
}

// Z by the virial route: its error by blocking, and the spread of the extrapolations' Z.
PairContact VirialZOf(const PartialRdf& rdf) {
  // The chosen fit uses kContactBins at degree 2, and the spread is the largest |Z − chosen| over
  // kContactModels.
  const double chosen = VirialRouteZ(rdf, MeanContacts(rdf, kContactBins, 2));
  double spread = 0;
  for (const ContactModel& model : kContactModels) {
    const double other = VirialRouteZ(rdf, MeanContacts(rdf, model.bins, model.degree));
    if (std::isfinite(other)) spread = std::max(spread, std::fabs(other - chosen));
  }
  // Without a chosen Z, the spread has no meaning either.
  if (!std::isfinite(chosen)) spread = NAN;
  return {WithSpread(Estimate(rdf.virialZ), spread), spread};
}

std::string PairName(std::size_t i, std::size_t j, const char* between) {
  return std::to_string(i) + between + std::to_string(j);
}

// Where the g's were counted too few times for any error: said, with what would give one.
std::string TooFewSamples(const PartialRdf& rdf, std::uint64_t every) {
  // The empty string means there is no note, and callers test for it. One sample reads "once".
  if (rdf.samples >= kMinBlocks) return "";
  const std::string times = rdf.samples == 1 ? "once" : std::to_string(rdf.samples) + " times";
  return "g(r) counted " + times + ", fewer than the " + std::to_string(kMinBlocks) +
         " an error needs: lower --rdf-every (now " + std::to_string(every) + ") or run longer";
}

constexpr const char* kReducedDistance = "r/(r_i+r_j)";

}  // namespace

void PartialRdfObservable::Summary(std::ostream& out, const RunReport& report) const {
  const PartialRdf& rdf = rdf_;
  const std::size_t S = rdf.species;
  for (std::size_t i = 0; i < S; ++i) {
    for (std::size_t j = i; j < S; ++j) {
      const std::size_t pair = PairIndex(i, j, S);
      const PairContact c = PairContactOf(rdf, pair);
      std::string label = "contact value " + PairName(i, j, "-");
      // Pads the label to 20 characters, with at least one space: "contact value 0-1" has 17 and
      // is padded to 20.
      label.resize(std::max<std::size_t>(label.size() + 1, 20), ' ');
      out << label << (rdf.reduced ? "g(1+) " : "g(sigma+) ") << Figure(c.value.mean)
          << Error(c.value) << "  ("
          << (rdf.reduced
                  ? "on " + std::string(kReducedDistance) + "; BMCSL " + Figure(rdf.bmcsl[pair]) +
                        ", its pairs weighted as g's"
                  : "sigma " + Figure(rdf.sigma[pair]) + "; BMCSL " + Figure(rdf.bmcsl[pair]))
          << ")\n";
    }
  }
  const PairContact z = VirialZOf(rdf);
  out << "virial route        Z " << Figure(z.value.mean) << Error(z.value)
      << "  (1 + (2 pi/3) rho sum x_i x_j sigma_ij^3 g_ij(sigma_ij+), from g_ij over "
      << rdf.samples << " samples; measured " << Figure(report.figures.ratio) << ")\n";
  const std::string note = TooFewSamples(rdf, settings_.every);
  if (!note.empty()) out << "                    no error: " << note << "\n";
}

void PartialRdfObservable::Json(nlohmann::json& results, const RunReport&) const {
  const PartialRdf& rdf = rdf_;
  const std::size_t S = rdf.species;
  results["rdf_distance"] = rdf.reduced ? kReducedDistance : "r";
  // Every pair together has one contact only on the reduced distance.
  BlockEstimate all;
  // On r, all and spread stay default-constructed and NaN, since there is no common contact.
  double spread = NAN;
  if (rdf.reduced) {
    spread = ContactModelSpread(rdf.all, rdf.all.g, 1);
    all = WithSpread(Estimate(rdf.all.contact), spread);
  }
  results["contact_value"] = JsonFigure(all.mean);
  PutError(results, "contact_value", all);
  results["contact_value_model_spread"] = JsonFigure(spread);
  for (std::size_t i = 0; i < S; ++i) {
    for (std::size_t j = i; j < S; ++j) {
      const std::size_t pair = PairIndex(i, j, S);
      const PairContact c = PairContactOf(rdf, pair);
      const std::string name = "contact_value_" + PairName(i, j, "-");
      results[name] = JsonFigure(c.value.mean);
      PutError(results, name, c.value);
      results[name + "_model_spread"] = JsonFigure(c.spread);
      results[name + "_bmcsl"] = JsonFigure(rdf.bmcsl[pair]);
    }
  }
  const PairContact z = VirialZOf(rdf);
  results["virial_route_z"] = JsonFigure(z.value.mean);
  PutError(results, "virial_route_z", z.value);
  results["virial_route_z_model_spread"] = JsonFigure(z.spread);
  const std::string note = TooFewSamples(rdf, settings_.every);
  if (!note.empty()) results["contact_value_note"] = note;
}

std::optional<Table> PartialRdfObservable::Tabulate() const {
  const PartialRdf& rdf = rdf_;
  Table table{
      {rdf.reduced ? kReducedDistance : "r", {}, true}, {"g", {}, true}, {"g_error", {}, false}};
  for (const RdfRow& row : RdfTable(rdf.all)) {
    table[0].values.push_back(row.r);
    table[1].values.push_back(row.g);
    table[2].values.push_back(row.error);
  }
  const std::size_t S = rdf.species;
  // With one species, only the all-pair columns are written.
  if (S < 2) return table;
  for (std::size_t i = 0; i < S; ++i) {
    for (std::size_t j = i; j < S; ++j) {
      const std::string name = "g_" + PairName(i, j, "_");
      TableColumn g{name, {}, true}, error{name + "_error", {}, false};
      for (const RdfRow& row : PartialRdfTable(rdf, PairIndex(i, j, S))) {
        g.values.push_back(row.g);
        error.values.push_back(row.error);
      }
      table.push_back(std::move(g));
      table.push_back(std::move(error));
    }
  }
  return table;
}

void PartialRdfObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  const PartialRdf& rdf = rdf_;
  // As one size's, then the pairs': the species and whether reduced, and every pair's bins,
  // each pair's contact value and Z.
  reals["rdf"] = {rdf.reach};
  // Keeps the bin count and samples beside the reach, for Restore to check against.
  integers["rdf"] = {static_cast<std::int64_t>(rdf.all.g.size()),
                     static_cast<std::int64_t>(rdf.samples)};
  // Layout: the bins, then the contact value. The pairs follow pair-major, each pair's bins, then
  // every contact, then virialZ. Restore slices the records in this order.
  std::vector<BlockAverager> all = rdf.all.g;
  all.push_back(rdf.all.contact);
  PutBlocks(reals, integers, "rdf_blocks", all.data(), all.size());
  integers["rdf_pairs"] = {rdf.species, rdf.reduced ? 1 : 0};
  std::vector<BlockAverager> pairs;
  for (const std::vector<BlockAverager>& g : rdf.g) pairs.insert(pairs.end(), g.begin(), g.end());
  pairs.insert(pairs.end(), rdf.contact.begin(), rdf.contact.end());
  pairs.push_back(rdf.virialZ);
  PutBlocks(reals, integers, "rdf_pair_blocks", pairs.data(), pairs.size());
}

void PartialRdfObservable::Restore(const Resume& from) {
  const nlohmann::json& saved = from.options;
  const auto reach = from.reals.find("rdf");
  const auto shape = from.integers.find("rdf");
  const auto kinds = from.integers.find("rdf_pairs");
  PartialRdf& rdf = rdf_;
  const std::size_t bins = settings_.bins, pairs = rdf.g.size();
  // A missing record, or a reach, bin count, species count, reduced flag, every or equilibrate
  // that differs from this run's, returns with the observable as created, to begin afresh. The
  // reach is compared exactly.
  if (!saved.is_object() || reach == from.reals.end() || shape == from.integers.end() ||
      kinds == from.integers.end() || reach->second.size() != 1 || shape->second.size() != 2 ||
      reach->second[0] != settings_.rmax || shape->second[0] != settings_.bins ||
      kinds->second != std::vector<std::int64_t>{rdf.species, rdf.reduced ? 1 : 0} ||
      saved.value("rdf-every", std::uint64_t{0}) != settings_.every ||
      saved.value("equilibrate", std::int64_t{0}) != settings_.equilibrate) {
    return;
  }
  // The sizes match Save: bins + 1 entries, and pairs × bins + pairs + 1 entries.
  std::vector<BlockAverager> all(bins + 1), each(pairs * bins + pairs + 1);
  // Both records are read into locals before anything is assigned, so a failed read leaves rdf_ as
  // created.
  if (!GetBlocks(from.reals, from.integers, "rdf_blocks", all.data(), all.size()) ||
      !GetBlocks(from.reals, from.integers, "rdf_pair_blocks", each.data(), each.size())) {
    return;
  }
  rdf.all.contact = all.back();
  all.pop_back();
  rdf.all.g = std::move(all);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    const auto first = each.begin() + static_cast<std::ptrdiff_t>(pair * bins);
    rdf.g[pair].assign(first, first + static_cast<std::ptrdiff_t>(bins));
  }
  const auto contacts = each.begin() + static_cast<std::ptrdiff_t>(pairs * bins);
  rdf.contact.assign(contacts, contacts + static_cast<std::ptrdiff_t>(pairs));
  rdf.virialZ = each.back();
  // A negative saved count becomes 0.
  rdf.samples = static_cast<std::uint64_t>(std::max<std::int64_t>(0, shape->second[1]));
}

}  // namespace gasbox
