#pragma once

#include <cstdint>
#include <vector>

#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/StartSpec.h"
#include "model/Vectors.h"

namespace gasbox {

// Dense starts by Lubachevsky-Stillinger growth (J. Stat. Phys. 60 (1990) 561): the spheres
// move as hard spheres while every diameter grows at once, sigma(t) = G t from points, until
// they reach the radius asked for. A collision sends the pair apart faster than their surfaces
// grow, so no contact lasts; the energy those collisions add is taken out every hundred or so
// collisions a sphere by scaling the velocities back, so that G stays about the same fraction
// of the thermal speed sqrt(kT/m). Slow growth leaves an equilibrated fluid; fast growth jams the
// spheres into a glass.
//
// Its own small event loop: a cell grid with cells at least the final diameter wide, one pending
// event per sphere (a partner, a wall or a cell crossing) in an indexed binary heap. The engine of
// EventEngine.cpp would not give its results to the bit. Growing diameters change every
// prediction (pairs, and walls that close in at G / 2) and the collision rule; sigma = G t wants
// one clock from the start, where the engine moves its origin to each sampling instant; and a
// crossing here predicts anew in full, where the engine scans the one new layer of cells. Each
// of the last two, tried alone here, changed the grown state's bits. The engine's calendar queue
// in place of the heap kept the bits but took 4 to 5 times as long to grow 10^4 spheres to 0.6:
// its buckets are a fraction of the mean key wide, and these keys grow with the clock.

enum class GrowthEnd { Reached, Jammed, Stopped };

struct GrowthOutcome {
  GrowthEnd end = GrowthEnd::Reached;
  double packingFraction = 0;  // reached
  double time = 0;             // the growth took, in the run's time units
  std::uint64_t pairCollisions = 0;
  std::uint64_t wallCollisions = 0;
};

// Grows points at X (inside the walls; anywhere in a periodic box), moving at V, to spheres of
// radius p.r at a diameter growth rate of `rate` thermal speeds; the thermal speed is that of
// V's kinetic energy, which must be positive. On reaching the radius the spheres do not
// overlap, their centres are in the box at least p.r from every wall, and V has V's kinetic
// energy on entry with the drift removed. Deterministic: one thread, whatever the machine.
// With sizes (several, each particle's; p.r the largest) every diameter grows in proportion to
// its own final one, lambda_i = r_i / p.r, and each collision shares momentum by the masses.
GrowthOutcome GrowSpheres(const GasParams& p, double rate, std::vector<coord3D>& X,
                          std::vector<coord3D>& V, const StartStop& stop = {},
                          const ParticleSizes* sizes = nullptr);

}  // namespace gasbox
