#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "model/Vectors.h"

namespace gasbox {

// Walls turn the particles back and measure the pressure; across a periodic boundary a particle
// leaving through a face comes back through the opposite one.
enum class Boundary { Walls, Periodic };

// The boundary of each axis: x, y, z; one boundary alone stands for all three.
struct Boundaries : std::array<Boundary, 3> {
  constexpr Boundaries()
      : std::array<Boundary, 3>{Boundary::Walls, Boundary::Walls, Boundary::Walls} {}
  constexpr Boundaries(Boundary x, Boundary y, Boundary z) : std::array<Boundary, 3>{x, y, z} {}
  constexpr Boundaries(Boundary all) : Boundaries(all, all, all) {}  // NOLINT: every axis alike
  friend constexpr bool operator==(const Boundaries&, const Boundaries&) = default;
};

inline constexpr Boundaries kAllWalls{Boundary::Walls, Boundary::Walls, Boundary::Walls};
inline constexpr Boundaries kAllPeriodic{Boundary::Periodic, Boundary::Periodic,
                                         Boundary::Periodic};

// The box: its lengths along x, y, z, and each axis's boundary.
struct Box {
  std::array<double, 3> L{10, 10, 10};
  Boundaries boundary = kAllWalls;
};

inline bool IsPeriodic(const Boundaries& b, int axis) { return b[axis] == Boundary::Periodic; }
inline bool AnyPeriodic(const Boundaries& b) { return b != kAllWalls; }
inline bool AllPeriodic(const Boundaries& b) { return b == kAllPeriodic; }
inline bool AnyWall(const Boundaries& b) { return b != kAllPeriodic; }

// Faces are numbered 2 axis + (high ? 1 : 0): x_low, x_high, y_low, y_high, z_low, z_high.
inline constexpr int kFaces = 6;
inline std::string FaceName(int face) {
  return std::string(1, "xyz"[face / 2]) + (face % 2 == 1 ? "_high" : "_low");
}
// Whether the face is a wall: the faces of a periodic axis wrap.
inline bool IsWall(const Boundaries& b, int face) { return b[face / 2] == Boundary::Walls; }

inline double Volume(const Box& b) { return b.L[0] * b.L[1] * b.L[2]; }

inline double ShortestSide(const Box& b) { return std::min({b.L[0], b.L[1], b.L[2]}); }

// The shortest side across which the box is periodic; infinite where it has walls on every axis.
inline double ShortestPeriodicSide(const Box& b) {
  double shortest = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    if (IsPeriodic(b.boundary, a)) shortest = std::min(shortest, b.L[a]);
  }
  return shortest;
}

// The area of one face across each axis: x, y, z.
inline std::array<double, 3> FaceAreas(const Box& b) {
  return {b.L[1] * b.L[2], b.L[0] * b.L[2], b.L[0] * b.L[1]};
}

// The area of the faces that are walls, both of each wall axis; 0 in a periodic box.
inline double WallArea(const Box& b) {
  const std::array<double, 3> face = FaceAreas(b);
  double sum = 0;
  // z first: the classic report's S = 2 (XY + YZ + XZ), summed in that order.
  for (int axis : {2, 0, 1}) {
    if (b.boundary[axis] == Boundary::Walls) sum += face[axis];
  }
  return 2 * sum;
}

// x brought into [0, L); one already there is kept to the bit.
inline double WrapIntoBox(double x, double L) {
  if (x >= 0 && x < L) return x;
  const double w = x - L * std::floor(x / L);
  return w >= 0 && w < L ? w : 0;  // rounding may land on L, which is 0
}

// x brought into [0, L), counting in crossed the box lengths it moved by (up counting
// positive): its unwrapped position is unchanged.
inline void WrapCounted(double& x, double L, std::int32_t& crossed) {
  double lengths = std::floor(x / L);
  if (!(std::fabs(lengths) < 0x1p31)) return;  // not a position: left for the checks to find
  x -= L * lengths;
  if (x >= L) {  // a hair below 0 that rounds up to L: the near face, in the box it was in
    x = 0;
    ++lengths;
  }
  crossed += static_cast<std::int32_t>(lengths);
}

// x with each periodic coordinate brought into [0, L).
inline coord3D WrapIntoBox(const Box& b, coord3D x) {
  if (IsPeriodic(b.boundary, 0)) x.x = WrapIntoBox(x.x, b.L[0]);
  if (IsPeriodic(b.boundary, 1)) x.y = WrapIntoBox(x.y, b.L[1]);
  if (IsPeriodic(b.boundary, 2)) x.z = WrapIntoBox(x.z, b.L[2]);
  return x;
}

// x brought into the box along its periodic axes, the crossings counted in k: where it is
// already there, it is kept to the bit.
inline void WrapIntoBox(const Box& b, coord3D& x, Image& k) {
  double* c[3] = {&x.x, &x.y, &x.z};
  for (int a = 0; a < 3; ++a) {
    if (IsPeriodic(b.boundary, a) && !(*c[a] >= 0 && *c[a] < b.L[a])) {
      WrapCounted(*c[a], b.L[a], k[a]);
    }
  }
}

// The separation d along an axis of length L, at its nearest image. Symmetric: the separation of
// the pair the other way round is exactly its negative.
inline double NearestImage(double d, double L) { return d - L * std::nearbyint(d / L); }

// The separation d at its nearest image along the periodic axes; as it is along the walls.
inline coord3D MinimumImage(const Box& b, coord3D d) {
  if (IsPeriodic(b.boundary, 0)) d.x = NearestImage(d.x, b.L[0]);
  if (IsPeriodic(b.boundary, 1)) d.y = NearestImage(d.y, b.L[1]);
  if (IsPeriodic(b.boundary, 2)) d.z = NearestImage(d.z, b.L[2]);
  return d;
}

// The position x of a particle that has crossed the box k times along each axis, unwrapped.
inline coord3D Unwrapped(const Box& b, const coord3D& x, const Image& k) {
  return {x.x + k[0] * b.L[0], x.y + k[1] * b.L[1], x.z + k[2] * b.L[2]};
}

// Where the centre of a sphere of radius r may be on each axis: r from each wall, anywhere along
// a periodic axis.
struct CentreExtent {
  std::array<double, 3> lo, hi;
};

inline CentreExtent CentreReach(const Box& b, double r) {
  CentreExtent e;
  for (int a = 0; a < 3; ++a) {
    const bool wall = b.boundary[a] == Boundary::Walls;
    e.lo[a] = wall ? r : 0;
    e.hi[a] = wall ? b.L[a] - r : b.L[a];
  }
  return e;
}

// The volume the centres of spheres of radius r reach: the box less a layer r deep at each wall.
inline double ReachedVolume(const Box& b, double r) {
  double span[3];
  for (int a = 0; a < 3; ++a) span[a] = b.boundary[a] == Boundary::Walls ? b.L[a] - 2 * r : b.L[a];
  return span[0] * span[1] * span[2];
}

// The planes the centres bounce on, r inside each wall; none along a periodic axis (infinitely
// far, so that no test against them ever passes).
inline std::array<coord3D, 2> WallPlanes(const Box& b, double r) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    const bool wall = b.boundary[a] == Boundary::Walls;
    lo[a] = wall ? r : -kNone;
    hi[a] = wall ? b.L[a] - r : kNone;
  }
  return {coord3D{lo[0], lo[1], lo[2]}, coord3D{hi[0], hi[1], hi[2]}};
}

}  // namespace gasbox
