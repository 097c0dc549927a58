#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "events/Calendar.h"
#include "events/HugePages.h"
#include "model/Cells.h"
#include "model/Collision.h"
#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/Vectors.h"
#include "model/WallStep.h"

namespace gasbox {

// Exact hard-sphere dynamics: every collision at its own time, the spheres never overlap.
//
// Design (after Rapaport, and the single-event schemes compared by Paul, J. Comput. Phys.
// 221 (2007) 615): a cell grid with cells at least one diameter wide; each particle keeps its
// own clock and is moved only when one of its events happens (lazy update); each particle holds
// one pending interaction (a pair or a wall) and, apart from it, its next cell crossing. A pair
// prediction records the partner's collision counter and is dropped when popped if the partner
// has collided since: whoever changes velocity predicts anew against its neighbours, so the
// earliest valid event is never lost. A calendar queue (Calendar.h) orders the pending events,
// ties broken by particle number, and is laid out anew at every sampling instant. A crossing
// scans only the layer of cells
// it brings in. The cost of an event is independent of N. Particles are renumbered in cell order
// from time to time, so the neighbours an event reads lie close in memory.
//
// Times are kept relative to the last sampling instant, so they keep their precision however
// long the run.

inline constexpr std::uint32_t kNoEvent = std::numeric_limits<std::uint32_t>::max();
// Interaction partners from here on are walls: kWallEvent + 2 * axis + (upper ? 1 : 0).
inline constexpr std::uint32_t kWallEvent = kNoEvent - 8;

struct CollisionRecord {
  double time;  // since the start of the run
  std::uint32_t i;
  std::uint32_t j;  // a particle, or kWallEvent + wall
  friend bool operator==(const CollisionRecord&, const CollisionRecord&) = default;
};

struct EventCounts {
  std::uint64_t pairCollisions = 0;
  std::uint64_t wallCollisions = 0;
  std::uint64_t cellCrossings = 0;
  std::uint64_t staleEvents = 0;  // predictions dropped because a partner had moved on
  double virial = 0;              // sum over pair collisions of r_ij . dp_i
  WallImpulse wallMomentum{};
};

struct EventParticle {
  coord3D x;  // at the particle's own time t
  coord3D v;
  double t;
  std::uint32_t cell;
  std::uint32_t count;  // velocity changes so far
};

struct EventPending {
  double time;       // of the interaction
  double crossTime;  // of the next cell crossing
  std::uint32_t partner;
  std::uint32_t partnerCount;
  std::uint32_t crossAxis;  // 2 * axis + (moving up ? 1 : 0), or kNoEvent
};

struct EventSystem {
  std::uint32_t N = 0;
  double L[3]{};
  double r = 0, sigma = 0, sigma2 = 0, m = 0;
  std::array<bool, 3> periodic{};  // x, y, z: the others have walls
  bool anyPeriodic = false;
  CellLayout grid;
  HugeVector<EventParticle> p;
  HugeVector<EventPending> e;
  HugeVector<std::uint32_t> head, next, prev;  // cell lists
  // Particle i waits by the earlier of its two events; one without events waits nowhere.
  Calendar calendar;
  HugeVector<std::uint32_t> id;       // particle number of each slot in p
  HugeVector<Image> image;            // by particle number, not slot: touched only by a wrap
  HugeVector<std::uint32_t> scratch;  // for renumbering
  // Spheres of several sizes or masses take the mixed path, chosen once: each slot's radius and
  // mass (moved with its slot), contact at r_i + r_j, cells as wide as the largest pair.
  bool mixed = false;
  HugeVector<double> radius, mass;  // by slot; mixed only
  std::uint64_t eventsAtSort = 0;
  double elapsed = 0;  // run time at the current clock origin
  double now = 0;      // time of the last event, from the clock origin
  EventCounts counts;
  std::vector<CollisionRecord>* log = nullptr;  // every collision, for tests
  const CollisionSink* report = nullptr;        // every collision, where something measures them
};

// The system at time 0 with its events predicted. The state must not overlap. Along periodic
// axes positions are wrapped into the box, and counted in the images (which start from image
// where given: those of a run continued).
// With sizes (each particle's, where the gas has several; p.r is then the largest radius) the
// system takes the mixed path.
EventSystem MakeEventSystem(const GasParams& p, const std::vector<coord3D>& X,
                            const std::vector<coord3D>& V,
                            const std::vector<Image>* image = nullptr,
                            const ParticleSizes* sizes = nullptr);

// Asked every few thousand events whether to stop before the end of an interval.
using StopPoll = std::function<bool()>;

// Runs every event up to dt from now, brings all particles to that instant and makes it the
// new clock origin; returns dt. When stop (if given) answers true, it stops at the last event
// run instead and returns the time advanced.
double Advance(EventSystem& s, double dt, const StopPoll* stop = nullptr);

// Runs events up to the next collision (pair or wall) within dt from the clock origin and
// returns true, or runs them all up to dt and returns false; the clock origin stays. For
// following a run collision by collision.
bool AdvanceToNextCollision(EventSystem& s, double dt);

// Positions and velocities at the current instant (right after Advance).
void ReadState(const EventSystem& s, std::vector<coord3D>& X, std::vector<coord3D>& V);

// Positions X as ReadState gives them, with the box lengths each particle crossed added back,
// into unwrapped.
void Unwrap(const EventSystem& s, const std::vector<coord3D>& X, std::vector<coord3D>& unwrapped);

double KineticEnergy(const EventSystem& s);

// Bytes the system holds for N particles in cells cells.
std::uint64_t EventSystemBytes(const EventSystem& s);

}  // namespace gasbox
