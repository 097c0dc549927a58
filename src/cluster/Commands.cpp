#include "cluster/Commands.h"

#include <type_traits>

namespace gasbox {

namespace {

enum class Word : int { Bricks = 1, Draw, Step, Gather, End, Fail };

struct Order {
  Word word;
  int arg;  // Step: what to tell (Ask bits); End: the status; Fail: the rank that failed
  std::uint32_t tracer;
};

enum AskBits : int { kEnergy = 1, kStrikes = 2, kTracer = 4 };

// What the other ranks need to hold their bricks.
struct Plan {
  GasParams p;
  unsigned threads;
};
static_assert(std::is_trivially_copyable_v<Plan>);

// What the ranks need to draw a start where it is held.
struct DrawPlan {
  StartSpec spec;
  std::uint32_t seed;
};
static_assert(std::is_trivially_copyable_v<DrawPlan>);

bool gReleased = false;

void Tell(const Cluster& c, const Order& o) {
  Order copy = o;
  MpiCheck("MPI_Bcast", MPI_Bcast(&copy, sizeof(Order), MPI_BYTE, 0, c.comm));
}

Order Hear(const Cluster& c) {
  Order o{};
  MpiCheck("MPI_Bcast", MPI_Bcast(&o, sizeof(Order), MPI_BYTE, 0, c.comm));
  return o;
}

Cluster ClusterOf(const BrickEngine& e) {
  Cluster c;
  c.comm = e.comm;
  c.rank = e.rank;
  c.size = e.size;
  c.mpi = true;
  return c;
}

// The first rank that could not take its share, on rank 0; -1 for none.
int FirstBroken(const BrickEngine& e) {
  const int mine = e.broken ? e.rank : e.size;
  int first = e.size;
  MpiCheck("MPI_Reduce", MPI_Reduce(&mine, &first, 1, MPI_INT, MPI_MIN, 0, e.comm));
  return first < e.size ? first : -1;
}

// Ends the run on every rank, with why the rank failed, as rank 0's exception.
[[noreturn]] void Fail(BrickEngine& e, int rank) {
  const Cluster c = ClusterOf(e);
  Tell(c, {Word::Fail, rank, 0});
  gReleased = true;
  std::string why = e.failure;
  if (rank != 0) {
    MPI_Status status;
    int length = 0;
    MpiCheck("MPI_Probe", MPI_Probe(rank, 7, c.comm, &status));
    MPI_Get_count(&status, MPI_CHAR, &length);
    why.assign(static_cast<std::size_t>(length), '\0');
    MpiCheck("MPI_Recv",
             MPI_Recv(why.data(), length, MPI_CHAR, rank, 7, c.comm, MPI_STATUS_IGNORE));
  }
  throw RankFailure(rank, why);
}

}  // namespace

BrickEngine LeadBricks(const Cluster& c, const GasParams& p, unsigned threads,
                       const std::vector<coord3D>& X, const std::vector<coord3D>& V) {
  Tell(c, {Word::Bricks, 0, 0});
  Plan plan{p, threads};
  MpiCheck("MPI_Bcast", MPI_Bcast(&plan, sizeof(Plan), MPI_BYTE, 0, c.comm));
  BrickEngine e = MakeBrickEngine(c.comm, p, threads);
  ScatterFromRoot(e, X, V);
  if (const int failed = FirstBroken(e); failed >= 0) Fail(e, failed);
  return e;
}

BrickEngine LeadPhiloxDraw(const Cluster& c, const GasParams& p, unsigned threads,
                           const StartSpec& spec, std::uint32_t seed, DrawnStart& drawn) {
  Tell(c, {Word::Draw, 0, 0});
  Plan plan{p, threads};
  DrawPlan draw{spec, seed};
  MpiCheck("MPI_Bcast", MPI_Bcast(&plan, sizeof(Plan), MPI_BYTE, 0, c.comm));
  MpiCheck("MPI_Bcast", MPI_Bcast(&draw, sizeof(DrawPlan), MPI_BYTE, 0, c.comm));
  BrickEngine e = MakeBrickEngine(c.comm, p, threads);
  drawn = DrawPhiloxBricks(e, spec, seed, threads);
  if (const int failed = FirstBroken(e); failed >= 0) Fail(e, failed);
  return e;
}

BrickTally LeadStep(BrickEngine& e, double& Pwall, const BrickStepAsk& ask) {
  const int bits =
      (ask.energy ? kEnergy : 0) | (ask.strikes ? kStrikes : 0) | (ask.tracer ? kTracer : 0);
  Tell(ClusterOf(e), {Word::Step, bits, ask.tracer ? *ask.tracer : 0});
  BrickTally tally = StepBricks(e, Pwall, ask);
  if (tally.failedRank >= 0) Fail(e, tally.failedRank);
  return tally;
}

void LeadGather(BrickEngine& e, std::vector<coord3D>& X, std::vector<coord3D>& V) {
  Tell(ClusterOf(e), {Word::Gather, 0, 0});
  GatherToRoot(e, X, V);
}

void LeadGatherWindows(BrickEngine& e, const WindowSink& sink) {
  Tell(ClusterOf(e), {Word::Gather, 0, 0});
  GatherWindows(e, sink);
}

void ReleaseRanks(const Cluster& c, int status) {
  if (gReleased || !c.Shared()) return;
  gReleased = true;
  Tell(c, {Word::End, status, 0});
}

int FollowRankZero(const Cluster& c) {
  std::optional<BrickEngine> e;
  std::vector<coord3D> none;
  for (;;) {
    const Order o = Hear(c);
    switch (o.word) {
      case Word::Bricks: {
        Plan plan{};
        MpiCheck("MPI_Bcast", MPI_Bcast(&plan, sizeof(Plan), MPI_BYTE, 0, c.comm));
        e.emplace(MakeBrickEngine(c.comm, plan.p, plan.threads));
        ScatterFromRoot(*e, none, none);
        FirstBroken(*e);
        break;
      }
      case Word::Draw: {
        Plan plan{};
        DrawPlan draw{};
        MpiCheck("MPI_Bcast", MPI_Bcast(&plan, sizeof(Plan), MPI_BYTE, 0, c.comm));
        MpiCheck("MPI_Bcast", MPI_Bcast(&draw, sizeof(DrawPlan), MPI_BYTE, 0, c.comm));
        e.emplace(MakeBrickEngine(c.comm, plan.p, plan.threads));
        DrawPhiloxBricks(*e, draw.spec, draw.seed, plan.threads);
        FirstBroken(*e);
        break;
      }
      case Word::Step: {
        BrickStepAsk ask;
        ask.energy = o.arg & kEnergy;
        ask.strikes = o.arg & kStrikes;
        if (o.arg & kTracer) ask.tracer = o.tracer;
        double Pwall = 0;
        StepBricks(*e, Pwall, ask);
        break;
      }
      case Word::Gather:
        GatherWindows(*e, [](std::uint64_t, std::uint64_t, const coord3D*, const coord3D*) {});
        break;
      case Word::Fail:
        if (o.arg == c.rank) {
          MpiCheck("MPI_Send", MPI_Send(e->failure.data(), static_cast<int>(e->failure.size()),
                                        MPI_CHAR, 0, 7, c.comm));
        }
        return 1;
      case Word::End:
        return o.arg;
    }
  }
}

}  // namespace gasbox
