#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/Bricks.h"
#include "cluster/Cluster.h"

namespace gasbox {

// A run shared among ranks is led by rank 0, which reads the options, writes every output and
// tells the other ranks, one word at a time, what to do next; they hold their bricks of the gas.
// Rank 0 ends every run with End (or Fail), so that none is left waiting.

// A rank's step failed; what() names the rank and why.
struct RankFailure : std::runtime_error {
  int rank;
  RankFailure(int r, const std::string& why)
      : std::runtime_error("rank " + std::to_string(r) + " failed: " + why), rank(r) {}
};

// Rank 0: shares the gas X, V (which it may then free) among the ranks as bricks.
BrickEngine LeadBricks(const Cluster& c, const GasParams& p, unsigned threads,
                       const std::vector<coord3D>& X, const std::vector<coord3D>& V);
// Rank 0: every rank draws its share of a Philox start (see DrawPhiloxBricks); none holds more.
BrickEngine LeadPhiloxDraw(const Cluster& c, const GasParams& p, unsigned threads,
                           const StartSpec& spec, std::uint32_t seed, DrawnStart& drawn);
// Rank 0: one step on every rank; throws RankFailure when a rank's step failed.
BrickTally LeadStep(BrickEngine& e, double& Pwall, const BrickStepAsk& ask);
// Rank 0: the gas a window at a time, into sink (see GatherWindows).
void LeadGatherWindows(BrickEngine& e, const WindowSink& sink);
// Rank 0: the whole gas, by particle number, into X and V.
void LeadGather(BrickEngine& e, std::vector<coord3D>& X, std::vector<coord3D>& V);
// Rank 0: the run is over, with this exit status; the other ranks end with it. Once only.
void ReleaseRanks(const Cluster& c, int status);

// Event dynamics is not shared among ranks: each rank runs a gas of its own, a replica, and
// sends rank 0 its figures as text, or why it failed.
struct ReplicaReport {
  int status = 0;  // 0: text holds the figures; else the exit status, and text says why
  std::string text;
};

// Runs this rank's replica; stop() turns true when rank 0 asks it to end at its next sample.
using ReplicaRun = std::function<ReplicaReport(const std::function<bool()>& stop)>;

// Rank 0: the other ranks start their replicas.
void LeadReplicas(const Cluster& c);
// Rank 0: whether a rank has already sent the failure of its replica (asked while rank 0 runs
// its own).
bool ReplicaFailed(const Cluster& c);
// Rank 0: every other rank's report, by rank (rank 0's left empty). From the first failure on,
// or once stop() says so, the ranks still running are asked to stop at their next sample, so
// that none is left running a replica that no output will show.
std::vector<ReplicaReport> CollectReplicas(const Cluster& c, const std::function<bool()>& stop);

// The other ranks: follow rank 0's words until the run ends; returns the exit status. replica
// runs this rank's gas when rank 0 asks for replicas.
int FollowRankZero(const Cluster& c, const ReplicaRun& replica = {});

}  // namespace gasbox
