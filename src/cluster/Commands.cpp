/*
 * Rank 0 drives the other ranks by broadcasting a fixed-size Order, followed by any plan the word
 * needs, and each follower loops in FollowRankZero running the matching brick call, so every
 * collective call is made in the same order on every rank. Setup reports failure through
 * FirstBroken's reduction, and a step through the tally's failedRank. Fail then broadcasts Fail,
 * so that followers leave their loop and the failing rank sends its reason point-to-point before
 * rank 0 throws. Replica runs use point-to-point messages instead: each follower sends one report
 * and waits for rank 0's answer. gReleased keeps End from being told after Fail, or twice.
 */
#include "cluster/Commands.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>

namespace gasbox {

namespace {

enum class Word : int { Bricks = 1, Draw, Step, Gather, End, Fail, Replicas };

// Broadcast as raw bytes, so every rank must share this layout; tracer is read only when arg holds
// kTracer.
struct Order {
  Word word;
  int arg;  // Step: what to tell (Ask bits); End: the status; Fail: the rank that failed
  std::uint32_t tracer;
};

// Combined into Order::arg for Step; for example, energy with a tracer gives 1 | 4 = 5.
enum AskBits : int { kEnergy = 1, kStrikes = 2, kTracer = 4 };

// What the other ranks need to hold their bricks.
struct Plan {
  GasParams p;
  unsigned threads;
};
// Plan is broadcast as bytes, which holds only for a trivially copyable type.
static_assert(std::is_trivially_copyable_v<Plan>);

// What the ranks need to draw a start where it is held.
struct DrawPlan {
  StartSpec spec;
  std::uint32_t seed;
};
static_assert(std::is_trivially_copyable_v<DrawPlan>);

// Set by ReleaseRanks and by Fail, so a run tells End or Fail only once.
bool gReleased = false;

// Point-to-point tags: why a brick's step failed; the replicas' report, failure, and rank 0's
// answer to each rank (stop now, or the report was heard).
enum Tag : int { kBrickFailureTag = 7, kReportTag, kFailedTag, kStopTag };

void SendReport(const Cluster& c, const ReplicaReport& report) {
  // The status goes first, as digits up to a newline.
  const std::string message = std::to_string(report.status) + "\n" + report.text;
  // The tag tells success from failure, so ReplicaFailed can probe for failed reports alone,
  // without receiving any.
  MpiCheck("MPI_Send", MPI_Send(message.data(), static_cast<int>(message.size()), MPI_CHAR, 0,
                                report.status == 0 ? kReportTag : kFailedTag, c.comm));
}

// The report of a rank that sent one, as it was sent.
ReplicaReport ReceiveReport(const Cluster& c, const MPI_Status& probed) {
  int length = 0;
  MPI_Get_count(&probed, MPI_CHAR, &length);
  std::string message(static_cast<std::size_t>(length), '\0');
  MpiCheck("MPI_Recv", MPI_Recv(message.data(), length, MPI_CHAR, probed.MPI_SOURCE, probed.MPI_TAG,
                                c.comm, MPI_STATUS_IGNORE));
  const std::size_t newline = message.find('\n');
  ReplicaReport report;
  // A message with no newline counts as status 1, with the whole message as its text; "3\nwhy"
  // gives status 3 and text "why".
  report.status = newline == std::string::npos ? 1 : std::atoi(message.substr(0, newline).c_str());
  // A report sent under the failed tag is never taken as success, even if its digits say 0.
  if (probed.MPI_TAG == kFailedTag && report.status == 0) report.status = 1;
  report.text = newline == std::string::npos ? message : message.substr(newline + 1);
  return report;
}

// A follower's replica: it listens for rank 0's answer from the start, so that a stop is heard
// at any sample and rank 0's send never waits on it.
void FollowReplica(const Cluster& c, const ReplicaRun& replica) {
  int answer = 0;
  MPI_Request request;
  // Posted before the replica starts, so rank 0's stop word always meets a pending receive.
  MpiCheck("MPI_Irecv", MPI_Irecv(&answer, 1, MPI_INT, 0, kStopTag, c.comm, &request));
  bool answered = false;
  const std::function<bool()> stop = [&] {
    if (!answered) {
      int done = 0;
      MpiCheck("MPI_Test", MPI_Test(&request, &done, MPI_STATUS_IGNORE));
      answered = done != 0;
    }
    return answered;
  };
  ReplicaReport report;
  try {
    // A rank given no replica reports a failure rather than sending nothing, since rank 0 waits
    // for one report from each rank.
    report = replica ? replica(stop) : ReplicaReport{1, "this rank runs no replicas"};
  } catch (const std::bad_alloc&) {
    report = {1, "out of memory during the run"};
  } catch (const std::exception& e) {
    report = {1, e.what()};
  }
  SendReport(c, report);
  // CollectReplicas answers every rank whose report it receives, so this wait always ends.
  if (!answered) MpiCheck("MPI_Wait", MPI_Wait(&request, MPI_STATUS_IGNORE));
}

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
  // Broken ranks offer their own number and the others offer size, so MPI_MIN gives the lowest
  // broken rank. With ranks 2 and 3 broken out of 4, the result is 2; with none broken it is 4,
  // which maps to -1. Only rank 0 receives the result.
  const int mine = e.broken ? e.rank : e.size;
  int first = e.size;
  MpiCheck("MPI_Reduce", MPI_Reduce(&mine, &first, 1, MPI_INT, MPI_MIN, 0, e.comm));
  return first < e.size ? first : -1;
}

// Ends the run on every rank, with why the rank failed, as rank 0's exception.
[[noreturn]] void Fail(BrickEngine& e, int rank) {
  const Cluster c = ClusterOf(e);
  // Told first so the followers leave FollowRankZero; the failing rank then sends its reason,
  // whose length rank 0 learns by probing. Rank 0's own reason is already in e.failure.
  Tell(c, {Word::Fail, rank, 0});
  gReleased = true;
  std::string why = e.failure;
  if (rank != 0) {
    MPI_Status status;
    int length = 0;
    MpiCheck("MPI_Probe", MPI_Probe(rank, kBrickFailureTag, c.comm, &status));
    MPI_Get_count(&status, MPI_CHAR, &length);
    why.assign(static_cast<std::size_t>(length), '\0');
    MpiCheck("MPI_Recv", MPI_Recv(why.data(), length, MPI_CHAR, rank, kBrickFailureTag, c.comm,
                                  MPI_STATUS_IGNORE));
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
  // The tracer field is sent as 0 when no tracer is asked; followers then ignore it.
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

void LeadReplicas(const Cluster& c) { Tell(c, {Word::Replicas, 0, 0}); }

bool ReplicaFailed(const Cluster& c) {
  int waiting = 0;
  MpiCheck("MPI_Iprobe",
           MPI_Iprobe(MPI_ANY_SOURCE, kFailedTag, c.comm, &waiting, MPI_STATUS_IGNORE));
  return waiting != 0;
}

std::vector<ReplicaReport> CollectReplicas(const Cluster& c, const std::function<bool()>& stop) {
  std::vector<ReplicaReport> reports(static_cast<std::size_t>(c.size));
  std::vector<bool> answered(static_cast<std::size_t>(c.size), false);
  const int stopWord = 1;
  // Sends the stop word at most once per rank, since each follower posts a single receive for it.
  auto answer = [&](int rank) {
    if (answered[rank]) return;
    answered[rank] = true;
    MpiCheck("MPI_Send", MPI_Send(&stopWord, 1, MPI_INT, rank, kStopTag, c.comm));
  };
  auto answerAll = [&] {
    for (int k = 1; k < c.size; ++k) answer(k);
  };
  // One report is expected from each other rank, in whatever order they arrive.
  for (int left = c.size - 1; left > 0; --left) {
    // Reports are all that the other ranks send rank 0 while they run replicas; a stop asked
    // meanwhile is passed on.
    MPI_Status probed;
    for (int waiting = 0;;) {
      MpiCheck("MPI_Iprobe", MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, c.comm, &waiting, &probed));
      if (waiting) break;
      // While no report has come, a stop asked on rank 0 is passed to every rank that has not been
      // answered.
      if (stop()) answerAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reports[probed.MPI_SOURCE] = ReceiveReport(c, probed);
    // A failure stops every rank still running; the reporter is then answered in any case, which
    // ends its MPI_Wait.
    if (reports[probed.MPI_SOURCE].status != 0) answerAll();
    answer(probed.MPI_SOURCE);
  }
  return reports;
}

int FollowRankZero(const Cluster& c, const ReplicaRun& replica) {
  // Made by Bricks or Draw; Step, Gather and a Fail naming this rank dereference it.
  std::optional<BrickEngine> e;
  std::vector<coord3D> none;
  for (;;) {
    const Order o = Hear(c);
    switch (o.word) {
      case Word::Bricks: {
        Plan plan{};
        MpiCheck("MPI_Bcast", MPI_Bcast(&plan, sizeof(Plan), MPI_BYTE, 0, c.comm));
        e.emplace(MakeBrickEngine(c.comm, plan.p, plan.threads));
        // The vectors are ignored away from rank 0, so empty ones serve.
        ScatterFromRoot(*e, none, none);
        // Takes part in the reduction; the result reaches only rank 0.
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
        // The wall momentum is summed on rank 0 only, so this local value is discarded.
        double Pwall = 0;
        StepBricks(*e, Pwall, ask);
        break;
      }
      case Word::Gather:
        // Takes part in the gather with a sink that drops everything, since the rows reach only
        // rank 0's sink.
        GatherWindows(*e, [](std::uint64_t, std::uint64_t, const coord3D*, const coord3D*) {});
        break;
      case Word::Fail:
        if (o.arg == c.rank) {
          MpiCheck("MPI_Send", MPI_Send(e->failure.data(), static_cast<int>(e->failure.size()),
                                        MPI_CHAR, 0, kBrickFailureTag, c.comm));
        }
        // Every follower ends with status 1 after a Fail, whichever rank failed.
        return 1;
      case Word::Replicas:
        FollowReplica(c, replica);
        break;
      case Word::End:
        return o.arg;
    }
  }
}

}  // namespace gasbox
