/*
 * Builds the radial distribution function g(r) from sampled positions and extrapolates its contact
 * value. MakeRdf sizes the bins, their shell volumes and a cell layout, and it must come first
 * because SampleRdf writes into the vectors sized there. On each step that Needs selects,
 * SampleRdf sorts the particles by cell and counts the partners within rmax of each centre in the
 * surrounding cells. It then divides those counts by an ideal gas's, adds the result to each bin's
 * block averager, and fits log g beyond contact for g(sigma+). Summary and Json report that
 * contact value, with a statistical error widened by the spread between fitting models. Save and
 * Restore keep the bins' blocks across a checkpoint.
 */
#include "measure/Rdf.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "measure/Shown.h"

namespace gasbox {

Rdf MakeRdf(const GasParams& p, double rmax, std::uint32_t bins) {
  Rdf rdf;
  rdf.rmax = rmax;
  // With rmax 2 and 4 bins the width is 0.5, so bin 1 spans 0.5 to 1 and its shell is 4/3 pi (1 -
  // 0.125), about 3.665.
  const double width = rmax / bins;
  for (std::uint32_t b = 0; b < bins; ++b) {
    const double lo = b * width, hi = (b + 1) * width;
    rdf.shell.push_back(4.0 / 3 * std::numbers::pi * (hi * hi * hi - lo * lo * lo));
  }
  rdf.g.resize(bins);
  rdf.counts.resize(bins);
  const Box box = BoxOf(p);
  // Cells at least rmax wide: every partner within rmax lies in a neighbouring cell. Where a
  // periodic axis has fewer than three, a neighbour is met at each of its images, of which only
  // the nearest can lie within rmax (at most half the side).
  rdf.cells = MakeCellLayout(box.L.data(), box.boundary, rmax, p.N);
  // One entry more than there are cells, so that start[c + 1] ends cell c and the last entry ends
  // the whole order.
  rdf.start.resize(rdf.cells.Count() + 1);
  rdf.cursor.resize(rdf.cells.Count());
  // X passed to SampleRdf must hold no more than p.N positions, the length order gets here.
  rdf.order.resize(p.N);
  return rdf;
}

// A counting sort, whose result reuses the workspace vectors that MakeRdf sized.
void SortByCell(Rdf& rdf, const std::vector<coord3D>& X) {
  std::fill(rdf.start.begin(), rdf.start.end(), 0);
  // Each count goes one slot past its cell, so that the prefix sum below turns counts into start
  // offsets. With cell counts 2, 0 and 1, start becomes 0, 2, 0, 1 and then 0, 2, 2, 3.
  for (const coord3D& x : X) ++rdf.start[CellOf(rdf.cells, x) + 1];
  for (std::size_t c = 1; c < rdf.start.size(); ++c) rdf.start[c] += rdf.start[c - 1];
  // Each cell's write position begins at its start and advances as particles are placed.
  std::copy(rdf.start.begin(), rdf.start.end() - 1, rdf.cursor.begin());
  // Particles are placed in ascending i, so each cell lists its particles in index order.
  for (std::uint32_t i = 0; i < X.size(); ++i) rdf.order[rdf.cursor[CellOf(rdf.cells, X[i])]++] = i;
}

// Periodic axes always pass. On a box 10 wide with reach 2, x = 1.5 fails the test and x = 2
// passes it.
bool IsRdfCentre(const Box& box, double reach, const coord3D& x) {
  const double c[3] = {x.x, x.y, x.z};
  for (int a = 0; a < 3; ++a) {
    // The test is written negated so that a NaN coordinate fails it, because every comparison with
    // NaN is false.
    if (!IsPeriodic(box.boundary, a) && !(c[a] >= reach && c[a] <= box.L[a] - reach)) return false;
  }
  return true;
}

void SampleRdf(Rdf& rdf, const GasParams& p, const std::vector<coord3D>& X) {
  // The cell order must be rebuilt from this sample's positions before any neighbour is looked up.
  SortByCell(rdf, X);
  std::fill(rdf.counts.begin(), rdf.counts.end(), 0);
  const double rmax2 = rdf.rmax * rdf.rmax;
  // Turns a distance into a bin index. With rmax 2 and 4 bins this is 2 per unit, so r = 1.3 gives
  // 2.6 and falls in bin 2.
  const double perWidth = static_cast<double>(rdf.counts.size()) / rdf.rmax;
  // One cell either side along each axis. The cells are at least rmax wide, so these reach every
  // partner.
  const int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  std::uint64_t centres = 0;
  const Box box = BoxOf(p);
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    const coord3D xi = X[i];
    if (!IsRdfCentre(box, rdf.rmax, xi)) continue;
    ++centres;
    std::uint32_t c[3];
    CellCoords(rdf.cells, CellOf(rdf.cells, xi), c);
    // The shift moves the partner to the image next to the centre along periodic axes.
    ForCellsAround(rdf.cells, c, lo, hi, [&](std::uint32_t cell, const coord3D& shift) {
      for (std::uint32_t k = rdf.start[cell]; k < rdf.start[cell + 1]; ++k) {
        const std::uint32_t j = rdf.order[k];
        // Only the centre itself is skipped. A pair whose two particles are both centres is
        // counted from each end, and dividing by the number of centres below allows for this.
        if (j == i) continue;
        const double dx = X[j].x + shift.x - xi.x, dy = X[j].y + shift.y - xi.y,
                     dz = X[j].z + shift.z - xi.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < rmax2) {
          const auto b = static_cast<std::size_t>(std::sqrt(d2) * perWidth);
          // The clamp keeps a distance that rounds to exactly rmax inside the last bin.
          ++rdf.counts[std::min(b, rdf.counts.size() - 1)];
        }
      }
    });
  }
  // With no centre, or no partner possible, the counts are dropped and neither the averages nor
  // samples change.
  if (centres == 0 || p.N < 2) return;
  // Partners of an ideal gas: the others, spread evenly over the box.
  const double density = (p.N - 1.0) / Volume(box);
  std::vector<double>& g = rdf.sampleG;
  g.resize(rdf.counts.size());
  for (std::size_t b = 0; b < g.size(); ++b) {
    // Counts are compared with centres times density times shell volume. For 100 centres, density
    // 0.5 and a shell of 3.665, an ideal gas gives about 183 pairs, so 200 counted pairs give g of
    // about 1.09.
    g[b] = static_cast<double>(rdf.counts[b]) / (centres * density * rdf.shell[b]);
    AddSample(rdf.g[b], g[b]);
  }
  // Sigma is twice the radius, the contact distance of two spheres.
  if (p.r > 0) {
    const double contact = ContactValue(rdf, g, 2 * p.r);
    // A sample whose fit fails adds nothing to contact, so contact can hold fewer samples than the
    // bins do.
    if (std::isfinite(contact)) AddSample(rdf.contact, contact);
  }
  ++rdf.samples;
}

std::vector<RdfRow> RdfTable(const Rdf& rdf) {
  std::vector<RdfRow> rows;
  const double width = rdf.rmax / static_cast<double>(rdf.g.size());
  for (std::size_t b = 0; b < rdf.g.size(); ++b) {
    const BlockEstimate e = Estimate(rdf.g[b]);
    // Each row is placed at its bin's centre. A bin whose blocks have not reached a plateau gets a
    // NaN error.
    rows.push_back({(static_cast<double>(b) + 0.5) * width, e.mean, e.plateau ? e.error : NAN});
  }
  return rows;
}

double ContactFit(const Rdf& rdf, const std::vector<double>& g, double sigma, int bins,
                  int degree) {
  const double width = rdf.rmax / static_cast<double>(g.size());
  // The first bin wholly beyond contact.
  const auto first = static_cast<std::size_t>(std::ceil(sigma / width - 1e-9));
  const auto last = first + static_cast<std::size_t>(bins);
  // Fails where the bins run past the histogram, where the degree exceeds what the 3 by 4 matrix
  // holds, or where there are too few bins to fix the polynomial.
  if (last > g.size() || degree > 2 || bins <= degree) return NAN;
  // A polynomial by least squares through log g against x = r - sigma: g falls nearly
  // exponentially from contact, and a line or parabola through g itself passes below it.
  const int n = degree + 1;
  // The normal equations' matrix, with column 3 holding the right-hand side of the sums of powers
  // times log g.
  double m[3][4] = {};
  for (std::size_t b = first; b < last; ++b) {
    // A zero, negative or NaN g has no logarithm, so the fit gives up.
    if (!(g[b] > 0)) return NAN;
    // x is measured from sigma, so the constant coefficient is log g at contact.
    const double x = (static_cast<double>(b) + 0.5) * width - sigma;
    const double powers[3] = {1, x, x * x};
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) m[i][j] += powers[i] * powers[j];
      m[i][3] += powers[i] * std::log(g[b]);
    }
  }
  // Gaussian elimination of the normal equations; only the constant term is wanted.
  for (int k = 0; k < n; ++k) {
    for (int i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      for (int j = k; j < 4; ++j) m[i][j] -= f * m[k][j];
    }
  }
  double c[3] = {};
  // Back substitution, from the highest power down to the constant.
  for (int i = n - 1; i >= 0; --i) {
    double v = m[i][3];
    for (int j = i + 1; j < n; ++j) v -= m[i][j] * c[j];
    c[i] = v / m[i][i];
  }
  return std::exp(c[0]);
}

double ContactValue(const Rdf& rdf, const std::vector<double>& g, double sigma) {
  // The chosen model is a parabola over kContactBins bins.
  return ContactFit(rdf, g, sigma, kContactBins, 2);
}

double ContactModelSpread(const Rdf& rdf, double sigma) {
  return ContactModelSpread(rdf, rdf.g, sigma);
}

double ContactModelSpread(const Rdf& rdf, const std::vector<BlockAverager>& g, double sigma) {
  std::vector<double> mean;
  // Each bin's level-0 mean from its averager stands in as the mean g.
  for (const BlockAverager& b : g) mean.push_back(b.levels[0].mean);
  const double chosen = ContactValue(rdf, mean, sigma);
  double spread = 0;
  for (const ContactModel& model : kContactModels) {
    // Each of kContactModels is refitted to the same mean g(r).
    const double other = ContactFit(rdf, mean, sigma, model.bins, model.degree);
    // A model the bins cannot carry (too few beyond contact, an empty one) says nothing.
    if (std::isfinite(other)) spread = std::max(spread, std::fabs(other - chosen));
  }
  return std::isfinite(chosen) ? spread : NAN;
}

RdfObservable::RdfObservable(const GasParams& p, const RdfSettings& settings)
    : p_(p), settings_(settings), rdf_(MakeRdf(p, settings.rmax, settings.bins)) {}

// A sample is taken after equilibration and then every `every` steps. With equilibrate 100 and
// every 10, steps 110 and 120 are counted, and step 100 is not.
unsigned RdfObservable::Needs(std::int64_t t) const {
  const bool counted = t > settings_.equilibrate &&
                       static_cast<std::uint64_t>(t - settings_.equilibrate) % settings_.every == 0;
  return counted ? kPositions : kNoParticles;
}

void RdfObservable::Record(const Instant& now) {
  // Needs is asked again, so positions are sampled only on the steps that requested them.
  if (Needs(now.t)) SampleRdf(rdf_, p_, *now.particles.X);
}

namespace {

// The contact value's error: the statistical one and the extrapolation's model spread combined.
BlockEstimate ContactEstimate(const Rdf& rdf, double sigma) {
  BlockEstimate e = Estimate(rdf.contact);
  const double spread = ContactModelSpread(rdf, sigma);
  // Errors are combined in quadrature, so 0.03 and 0.04 give 0.05. Where either one is not finite,
  // the statistical error stands alone.
  if (std::isfinite(e.error) && std::isfinite(spread)) e.error = std::hypot(e.error, spread);
  return e;
}

// Where g(r) was counted too few times for any error: said, with what would give one.
std::string TooFewSamples(const Rdf& rdf, std::uint64_t every) {
  // The test counts contact's samples, not a bin's, and gives an empty note when there are enough.
  if (rdf.contact.levels[0].count >= kMinBlocks) return "";
  const std::string times = rdf.samples == 1 ? "once" : std::to_string(rdf.samples) + " times";
  return "g(r) counted " + times + ", fewer than the " + std::to_string(kMinBlocks) +
         " an error needs: lower --rdf-every (now " + std::to_string(every) + ") or run longer";
}

}  // namespace

void RdfObservable::Summary(std::ostream& out, const RunReport& report) const {
  // Without a radius there is no contact distance, so nothing is printed.
  if (!(p_.r > 0)) return;
  const BlockEstimate contact = ContactEstimate(rdf_, 2 * p_.r);
  out << "contact value       g(sigma+) " << Figure(contact.mean) << Error(contact)
      << "  (from g(r) over " << rdf_.samples
      << " samples; 1 + 4 eta g = " << Figure(1 + 4 * report.figures.packingFraction * contact.mean)
      << ")\n";
  const std::string note = TooFewSamples(rdf_, settings_.every);
  if (!note.empty()) out << "                    no error: " << note << "\n";
}

void RdfObservable::JsonAbsent(nlohmann::json& results) {
  results["contact_value"] = JsonFigure(NAN);
  PutError(results, "contact_value", BlockEstimate{});
}

void RdfObservable::Json(nlohmann::json& results, const RunReport&) const {
  // The same keys are still written, set to null, when the spheres have no size.
  if (!(p_.r > 0)) return JsonAbsent(results);
  const BlockEstimate contact = ContactEstimate(rdf_, 2 * p_.r);
  results["contact_value"] = JsonFigure(contact.mean);
  PutError(results, "contact_value", contact);
  results["contact_value_model_spread"] = JsonFigure(ContactModelSpread(rdf_, 2 * p_.r));
  const std::string note = TooFewSamples(rdf_, settings_.every);
  if (!note.empty()) results["contact_value_note"] = note;
}

std::optional<Table> RdfObservable::Tabulate() const {
  Table table{{"r", {}, true}, {"g", {}, true}, {"g_error", {}, false}};
  for (const RdfRow& row : RdfTable(rdf_)) {
    table[0].values.push_back(row.r);
    table[1].values.push_back(row.g);
    table[2].values.push_back(row.error);
  }
  return table;
}

void RdfObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  // Its reach, bins and samples, and every bin's blocks (the contact value's last).
  reals["rdf"] = {rdf_.rmax};
  integers["rdf"] = {static_cast<std::int64_t>(rdf_.g.size()),
                     static_cast<std::int64_t>(rdf_.samples)};
  std::vector<BlockAverager> all = rdf_.g;
  all.push_back(rdf_.contact);
  PutBlocks(reals, integers, "rdf_blocks", all.data(), all.size());
}

void RdfObservable::Restore(const Resume& from) {
  const nlohmann::json& saved = from.options;
  const auto reach = from.reals.find("rdf");
  const auto shape = from.integers.find("rdf");
  // Any missing record, wrong size, or different rmax, bins, spacing or equilibration leaves g(r)
  // as it was, to begin afresh. rmax is compared exactly.
  if (!saved.is_object() || reach == from.reals.end() || shape == from.integers.end() ||
      reach->second.size() != 1 || shape->second.size() != 2 ||
      reach->second[0] != settings_.rmax || shape->second[0] != settings_.bins ||
      saved.value("rdf-every", std::uint64_t{0}) != settings_.every ||
      saved.value("equilibrate", std::int64_t{0}) != settings_.equilibrate) {
    return;
  }
  std::vector<BlockAverager> all(rdf_.g.size() + 1);
  // The blocks are read into a local vector first, so a failed read changes nothing.
  if (!GetBlocks(from.reals, from.integers, "rdf_blocks", all.data(), all.size())) return;
  // Contact was saved last, after all the bins.
  rdf_.contact = all.back();
  all.pop_back();
  rdf_.g = std::move(all);
  // A negative saved sample count is taken as zero.
  rdf_.samples = static_cast<std::uint64_t>(std::max<std::int64_t>(0, shape->second[1]));
}

}  // namespace gasbox
