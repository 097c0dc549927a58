#pragma once

#include <mpi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/Traffic.h"
#include "model/GasParams.h"
#include "model/PairStep.h"
#include "model/StartSpec.h"
#include "model/Vectors.h"
#include "model/WallStep.h"
#include "stepped/ContactSearch.h"
#include "stepped/Step.h"

namespace gasbox {

// The box cut into bricks, one a rank; ranks beyond the bricks own none.
struct BrickGrid {
  int k[3]{1, 1, 1};
  double w[3]{1, 1, 1};  // each brick's edges
  int Count() const { return k[0] * k[1] * k[2]; }
};

// As many bricks as there are ranks where each can be at least halo wide on every axis that
// is cut (fewer where the box is too small), cut so that the faces between them are smallest.
BrickGrid MakeBrickGrid(const GasParams& p, int ranks, double halo);

// The brick of a position; beyond the walls (or not a number) it is the nearest one.
int BrickCoord(const BrickGrid& g, int axis, double x);
int BrickOf(const BrickGrid& g, const coord3D& x);

// How far beyond its brick a rank must see: every partner of a particle in the brick lies
// within it, with room for the rounding of the brick's borders.
double HaloWidth(const GasParams& p);

// A particle on its way from one rank to another.
struct Traveller {
  std::uint32_t id;
  coord3D X, V;
};

// A particle's kinetic energy term on its way to the rank that sums its block.
struct BrickTerm {
  std::uint32_t id;
  double value;
};

// A wall hit on its way to rank 0, which adds them in particle order.
struct BrickHit {
  std::uint32_t id;
  int wall;
  double dp;
};

// A contact in the whole gas's numbers, and the same pair in a rank's arrays.
struct KeyedContact {
  Contact whole, here;
};

// Kept from step to step, so that a step allocates nothing once sizes are known: a fresh array
// of a share of a large gas costs its pages again every step.
struct BrickScratch {
  std::vector<Traveller> toLo, toHi, fromLo, fromHi, out, in;
  std::vector<KeyedContact> keyed;
  std::vector<int> dest;
  std::vector<BrickTerm> termsOut, termsIn;
  std::vector<double> terms;
  std::vector<BrickHit> hits, allHits;
};

// The time-stepped gas shared among the ranks of comm by bricks. Each rank holds the particles
// in its brick, in no order, and during a step the halo after them. Every figure that reaches
// rank 0 is the one the whole gas's step gives, to the bit, for any number of ranks and threads:
// sums are taken in the whole gas's particle order.
struct BrickEngine {
  MPI_Comm comm = MPI_COMM_NULL;
  int rank = 0, size = 1;
  GasParams p;
  BrickGrid grid;
  double halo = 0;
  int brick[3]{};  // this rank's, where it has one
  bool hasBrick = false;
  std::vector<std::uint32_t> id;
  std::vector<coord3D> X, V, NewV;
  std::uint32_t owned = 0;
  ContactWorkspace search;
  StepWorkspace step;
  std::vector<coord3D> scratch;
  std::vector<Contact> local, ordered;
  std::uint32_t tracerAt = 0;  // where the traced particle was last found
  std::string failure;         // why this rank's last step failed
  BrickScratch buffers;
  BrickTraffic sent;  // by this rank in the step under way; on rank 0 `total` adds them
  BrickTraffic total;
  bool broken = false;  // the share could not be taken: every step fails
};

BrickEngine MakeBrickEngine(MPI_Comm comm, const GasParams& p, unsigned threads);

// Rank 0 hands out the whole gas X, V (ignored elsewhere), a window of particles at a time.
void ScatterFromRoot(BrickEngine& e, const std::vector<coord3D>& X, const std::vector<coord3D>& V);

// The start DrawPhiloxStart draws (uniform centres or a lattice; not insertion), drawn where it
// is to be held: each rank draws a run of blocks of particles, the drift and the energy are
// summed in the blocks' order as there, and each particle goes to its brick. No rank holds more
// than its share. Returns the drift removed and the kinetic energy, on every rank.
struct DrawnStart {
  coord3D P{0, 0, 0};
  double Ek = 0;
};
DrawnStart DrawPhiloxBricks(BrickEngine& e, const StartSpec& spec, std::uint32_t seed,
                            unsigned threads);

// Rows [first, first + rows) of the gas by particle number, handed to rank 0's sink a window at
// a time, so that rank 0 never holds the whole gas.
using WindowSink = std::function<void(std::uint64_t first, std::uint64_t rows, const coord3D* X,
                                      const coord3D* V)>;
void GatherWindows(BrickEngine& e, const WindowSink& sink);

// The whole gas, by particle number, on rank 0 (elsewhere X and V are left alone).
void GatherToRoot(BrickEngine& e, std::vector<coord3D>& X, std::vector<coord3D>& V);

// What a step gives rank 0; elsewhere only `failed` is set, on the rank that failed.
struct BrickTally {
  WallImpulse impulse{};
  double Ek = 0;                 // where asked
  std::uint64_t contacts = 0;    // the overlapping pairs
  std::vector<Contact> strikes;  // the same, in order, where asked
  std::optional<coord3D> tracer;
  int failedRank = -1;  // the first rank whose step failed; its failure says why
};

struct BrickStepAsk {
  bool energy = false;   // sum the kinetic energy
  bool strikes = false;  // list the overlapping pairs
  std::optional<std::uint32_t> tracer;
};

// One time step of the whole gas. Adds the wall momentum to Pwall on rank 0, in the classic
// order. A rank that fails (memory) still takes part in every exchange, with nothing to give,
// so that no rank waits for it: the run then ends at rank 0's word.
BrickTally StepBricks(BrickEngine& e, double& Pwall, const BrickStepAsk& ask);

}  // namespace gasbox
