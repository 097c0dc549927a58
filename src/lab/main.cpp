// gasbox-lab: the explorer's program. Reads the options, starts or resumes the gas, opens every
// output before the run, runs in pieces between checkpoints, then writes the reports and puts
// each output in place.
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "cluster/Cluster.h"
#include "cluster/Commands.h"
#include "engine/Engines.h"
#include "lab/Signals.h"
#include "lab/checkpoint/Checkpoint.h"
#include "lab/checkpoint/Continuation.h"
#include "lab/checkpoint/Restart.h"
#include "lab/h5md/Trajectory.h"
#include "lab/io/Outputs.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/Options.h"
#include "lab/report/Plot.h"
#include "lab/report/Provenance.h"
#include "lab/report/Reports.h"
#include "lab/run/Observables.h"
#include "lab/run/Replicas.h"
#include "lab/run/Session.h"

namespace {

using namespace gasbox;

// How the program ends before or after its run: the status, and the line said, if any.
struct Ending {
  int status;
  std::string message;
};

class Program {
 public:
  Program(std::ostream& out, std::ostream& err, FdBuf& outBuf, const Cluster& cluster,
          Provenance provenance)
      : out_(out),
        err_(err),
        outBuf_(outBuf),
        cluster_(cluster),
        provenance_(std::move(provenance)) {}

  int Run(const std::vector<std::string>& args) {
    try {
      ReadOptions(args);
      if (help_) return Help();
      if (replicas_) {
        RunReplicas();
      } else {
        Start();
        OpenOutputs();
        RunPieces();
        Report();
      }
    } catch (const Ending& e) {
      if (!e.message.empty()) Say(e.message);
      return e.status;
    } catch (const AllocationError& e) {
      Say("cannot allocate the particle arrays (" + std::to_string(e.bytes) + " bytes)");
      return 1;
    } catch (const std::bad_alloc&) {
      Say("out of memory during the run (the overlapping pairs of a dense gas grow as N^2 r^3); " +
          Kept());
      return 1;
    } catch (const OutputError& e) {
      Say(e.message);
      return e.status;
    }
    return Close();
  }

  // One line on standard error, whatever the message holds.
  void Say(const std::string& message) {
    err_ << "gasbox-lab: " << Printable(message, 400) << "\n" << std::flush;
  }

 private:
  static int Stopped() { return 128 + StopSignal(); }

  // The options; a restart takes those it leaves out from the checkpoint.
  void ReadOptions(const std::vector<std::string>& args) {
    if (const char* bad = BadOmpNumThreads()) {
      throw Ending{2,
                   "OMP_NUM_THREADS must be a whole number of threads from 1 (or a list of them "
                   "separated by commas); got " +
                       Quote(bad)};
    }
    if (const auto restart = RestartNamed(args)) {
      try {
        resumed_ = ReadCheckpoint(*restart);
      } catch (const CheckpointError& e) {
        throw Ending{2, e.what()};
      }
    }
    auto line = ReadCommandLine(args, AvailableMemory());
    if (auto* exit = std::get_if<EarlyExit>(&line)) {
      if (exit->status != 0) throw Ending{exit->status, exit->message};
      help_ = exit->message;
      return;
    }
    ParseInputs inputs;
    inputs.commandLine = std::get<NamedValues>(std::move(line));
    auto parsed = resumed_ ? RestartOptions(*resumed_, AvailableMemory(), inputs)
                           : ResolveOptions(AvailableMemory(), inputs);
    if (auto* exit = std::get_if<EarlyExit>(&parsed)) {
      if (exit->status != 0) throw Ending{exit->status, exit->message};
      help_ = exit->message;
      return;
    }
    o_ = std::get<RunOptions>(std::move(parsed));
    replicas_ = cluster_.Shared() && !SharedAmongRanks(o_);
    if (!resumed_ && (replicas_ || o_.given.count("replicas"))) TakeReplica(inputs.commandLine);
    o_.ranks = cluster_.size;
    o_.mpirun = cluster_.mpi;
    // A restart's options already name the checkpoint it continues.
    o_.provenance.commandLine = provenance_.commandLine;
    o_.provenance.started = provenance_.started;
    o_.provenance.host = provenance_.host;
    if (cluster_.Shared()) RefuseUnshared();
    if (o_.plot && !HaveGnuplot()) {
      throw Ending{2, "--plot needs gnuplot on the PATH (apt-get install gnuplot-nox)"};
    }
  }

  // Rank 0's replica, every rank's checked first: the others parse the same command line.
  void TakeReplica(const NamedValues& line) {
    for (int k = cluster_.size - 1; k >= 0; --k) {
      auto replica = ReplicaOptions(line, AvailableMemory(), k, cluster_.size);
      if (auto* exit = std::get_if<EarlyExit>(&replica)) {
        throw Ending{exit->status, exit->message};
      }
      if (k == 0) o_ = std::get<RunOptions>(std::move(replica));
    }
  }

  // What needs the whole gas on one rank at every step has no place in a run shared by ranks;
  // with event dynamics each rank runs a gas of its own, and one gas's files have no place.
  void RefuseUnshared() const {
    const std::string ranks = " under mpirun with " + std::to_string(cluster_.size) + " ranks";
    if (replicas_) {
      std::vector<std::pair<std::string, bool>> files = {
          {"--thermo", o_.thermo.has_value()},
          {"--dump", o_.dump.has_value()},
          {"--checkpoint", o_.checkpoint.has_value()}};
      for (const ObservableKind& kind : ObservableKinds()) {
        if (kind.file) files.emplace_back("--" + std::string(kind.name), kind.asked(o_));
      }
      files.emplace_back("--plot", o_.plot.has_value());
      files.emplace_back("--restart", resumed_.has_value() || o_.restart.has_value());
      for (const auto& [option, asked] : files) {
        if (asked) {
          throw Ending{2, option + " is of one gas, and with --dynamics event" + ranks +
                              " each rank runs a gas of its own (--replicas): leave it out, or "
                              "run one gas without mpirun"};
        }
      }
      return;
    }
    // The bricks' halos are one sphere size wide: a gas of several sizes runs in one process.
    if (Mixed(o_.params)) {
      throw Ending{2,
                   "--radius of several sizes and --polydispersity are not shared among "
                   "ranks: time steps" +
                       ranks + " need spheres of one size; run them on one rank"};
    }
    // The bricks have walls on every face: a gas that wraps is run by one process.
    if (AnyPeriodic(o_.params.boundary)) {
      throw Ending{
          2, "--boundary " + WordOf(o_.params.boundary) + " is not shared among ranks: time steps" +
                 ranks + " need walls on every axis; run it on one rank, or with --boundary walls"};
    }
    for (const ObservableKind& kind : ObservableKinds()) {
      if (kind.wholeGas && kind.asked(o_)) {
        throw Ending{2, "--" + std::string(kind.name) +
                            " needs every particle on one rank, which it is not" + ranks +
                            ": leave it out, or run on one rank"};
      }
    }
  }

  // Each rank runs its replica, rank 0 the first; the figures of all go into one summary and one
  // JSON. A rank that failed ends the run, with no output.
  void RunReplicas() {
    try {
      files_ = gasbox::OpenOutputs(o_);
    } catch (const OutputError& e) {
      if (StopSignal()) throw Ending{Stopped(), ""};
      throw;
    }
    if (StopSignal()) throw Ending{Stopped(), ""};
    LeadReplicas(cluster_);
    bool failedElsewhere = false;
    ReplicaReport mine = RunReplica(
        o_, [] { return StopSignal() != 0; },
        [&] {
          failedElsewhere = failedElsewhere || ReplicaFailed(cluster_);
          return failedElsewhere || StopSignal() != 0;
        });
    const bool over = mine.status != 0 || mine.text.empty();
    std::vector<ReplicaReport> reports =
        CollectReplicas(cluster_, [over] { return over || StopSignal() != 0; });
    reports[0] = std::move(mine);
    for (std::size_t k = 0; k < reports.size(); ++k) {
      if (reports[k].status != 0) {
        throw Ending{reports[k].status, RankFailure(static_cast<int>(k), reports[k].text).what()};
      }
    }
    std::vector<nlohmann::json> runs;
    for (const ReplicaReport& report : reports) {
      if (report.text.empty()) throw Ending{Stopped(), ""};  // stopped before its start
      runs.push_back(nlohmann::json::parse(report.text));
    }
    if (!o_.classicOutput) WriteReplicasSummary(out_, o_, runs);
    gasbox::OpenEndOutputs(files_);
    if (files_.json) WriteReplicasJson(files_.json->stream(), o_, runs);
    OutputFile* const all[] = {files_.json.get()};
    CommitAll(all);
  }

  int Help() {
    if (!(out_ << *help_ << std::flush)) {
      Say("writing the standard output failed" + Reason(outBuf_.error()));
      return 1;
    }
    return 0;
  }

  // The gas at its start, or where the checkpoint left it, with the files a restart continues.
  // The ranks of an MPI run take their shares of the gas before any output exists.
  void Start() {
    if (resumed_) {
      try {
        session_.emplace(ResumeSession(o_, *resumed_, &cluster_));
      } catch (const CheckpointError& e) {
        throw Ending{2, e.what()};
      }
      if (const auto note = StatisticalRestartNote(o_, *resumed_)) Say(*note);
      continued_.thermo = ContinuedPrefix(*resumed_, o_.thermo, "thermo");
      continued_.dump = ContinuedPrefix(*resumed_, o_.dump, "dump");
      continued_.h5dump = ContinuedH5md(*resumed_, o_.dump);
      for (const auto& [option, prefix] :
           {std::pair{"--thermo", &continued_.thermo}, std::pair{"--dump", &continued_.dump}}) {
        if (!*prefix) continue;
        if (const auto why = CheckPrefix(**prefix)) {
          throw Ending{2, std::string(option) +
                              " cannot continue the checkpointed run's file: " + *why +
                              " (name another file to start one of the restart's own, or "
                              "leave " +
                              option + " out)"};
        }
      }
      return;
    }
    // A start whose every particle's draws depend on its number alone: the ranks draw it
    // among them, and no rank ever holds the whole gas.
    if (DrawnWhereHeld(o_, cluster_)) {
      session_.emplace(StartDrawnSession(o_, cluster_));
      if (o_.start.temperature && !(session_->s.Ek > 0)) {
        throw Ending{2,
                     "--temperature cannot be set: the drawn velocities are all the same, so "
                     "with the drift removed the gas is at rest"};
      }
      return;
    }
    auto start = PrepareStart(o_, [] { return StopSignal() != 0; });
    if (const auto* exit = std::get_if<EarlyExit>(&start)) {
      if (StopSignal()) throw Ending{Stopped(), ""};  // nothing was written yet
      throw Ending{exit->status, exit->message};
    }
    session_.emplace(StartSession(o_, std::move(std::get<GasState>(start)), &cluster_));
  }

  // Every output is created before the run, so that none fails after it.
  void OpenOutputs() {
    try {
      files_ = gasbox::OpenOutputs(o_, continued_, session_ ? &session_->s.sizes : nullptr);
    } catch (const OutputError& e) {
      if (StopSignal()) throw Ending{Stopped(), ""};  // a FIFO waited for its reader
      throw;
    }
    if (StopSignal()) throw Ending{Stopped(), ""};
    if (o_.classicOutput) {
      io_.classicOut = &out_;
      io_.classicErr = &err_;
    } else if (!o_.quiet && o_.progressEvery > 0) {
      (isatty(STDERR_FILENO) ? io_.progress : io_.progressLog) = &err_;
      io_.progressEvery = o_.progressEvery;
    }
    if (files_.thermo) {
      thermo_.emplace(*files_.thermo, continued_.thermo);
      io_.thermo = thermo_->stream.get();
      // A file of an earlier version goes on with its own columns.
      if (continued_.thermo &&
          FirstLine(continued_.thermo->path) == ThermoHeader(ThermoColumns::Classic)) {
        io_.thermoColumns = ThermoColumns::Classic;
      }
    }
    // An H5MD dump is written by HDF5, a GSD one in place: neither as a stream.
    if (files_.h5dump) {
      io_.h5dump = files_.h5dump.get();
    } else if (files_.gsdDump) {
      io_.gsdDump = files_.gsdDump.get();
    } else if (files_.dump) {
      io_.dump = (dump_.emplace(*files_.dump, continued_.dump), dump_->stream.get());
    }
    // A checkpoint keeps the plot's running pressure for the run it continues.
    io_.keepPlotData = o_.plot.has_value();
    io_.keepRunningPressure = o_.checkpoint.has_value();
    io_.stop = &StopSignal();
    io_.checkOutputs = [this] {
      for (OutputFile* f : {files_.thermo.get(), files_.dump.get()}) {
        if (f) f->Check();
      }
    };
    // Rows reach the file within about a second, frames at once.
    io_.recordsDone = [this](bool frame) {
      if (files_.thermo) files_.thermo->EndRecord(false);
      if (frame && io_.dump) files_.dump->EndRecord(true);
    };
    // Also while one sampling interval of many events goes on.
    io_.poll = [this] {
      if (files_.thermo) files_.thermo->EndRecord(false);
      return false;
    };
  }

  // Written whole or not at all, after every row and frame it counts is on disk; a failure is
  // told once and the run goes on to write the rest, trying again at the next checkpoint.
  void WriteCheckpointNow() {
    if (!files_.checkpoint) return;
    for (OutputFile* f : {files_.thermo.get(), files_.dump.get()}) {
      if (f) f->Sync();
    }
    std::optional<H5mdMark> h5dump;
    if (files_.h5dump) {
      h5dump = files_.h5dump->Mark(std::filesystem::absolute(files_.dump->target().path).string());
    }
    try {
      WriteCheckpoint(files_.checkpoint->path,
                      MakeCheckpoint(*session_, thermo_ ? thermo_->Prefix() : std::nullopt,
                                     dump_ ? dump_->Prefix() : std::nullopt, h5dump));
      ReleaseSessionState(*session_);
    } catch (const CheckpointError& e) {
      if (status_ == 0) Say(e.what());
      status_ = 1;
    }
  }

  void RunPieces() {
    if (!resumed_) {
      BeginOutputs(*session_, io_);
    } else if (io_.thermo && !continued_.thermo) {
      WriteThermoHeader(*io_.thermo, io_.thermoColumns);
      io_.recordsDone(false);
    }
    PublishLiveOutputs(files_);
    io_.checkOutputs();
    const std::int64_t total = o_.params.steps;
    const auto every = static_cast<std::int64_t>(
        std::min<std::uint64_t>(o_.checkpointEvery, std::numeric_limits<std::int64_t>::max()));
    RunResult& r = session_->r;
    while (r.stepsDone < total && !r.interrupted) {
      std::int64_t piece = total - r.stepsDone;
      if (every > 0) piece = std::min(piece, every - r.stepsDone % every);
      RunSteps(*session_, piece, io_);
      if (every > 0 && r.stepsDone % every == 0 && r.stepsDone < total && !r.interrupted) {
        WriteCheckpointNow();
      }
    }
    FinishSession(*session_, io_);
    WriteCheckpointNow();
  }

  void Report() {
    const RunResult& r = session_->r;
    gasbox::OpenEndOutputs(files_);
    if (!o_.classicOutput) WriteSummary(out_, o_, r);
    if (files_.json) WriteJson(files_.json->stream(), o_, r);
    const std::vector<ObservableKind>& kinds = ObservableKinds();
    std::vector<OutputFile*> tables;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (!kinds[k].file) continue;
      const auto file = files_.tables.find("--" + std::string(kinds[k].name));
      if (file == files_.tables.end() || !file->second) continue;
      tables.push_back(file->second.get());
      const Observable* observable =
          k < r.observables.each.size() ? r.observables.each[k].get() : nullptr;
      if (const auto table = observable ? observable->Tabulate() : std::nullopt) {
        WriteTable(file->second->stream(), *table);
      }
    }
    if (files_.plot) {
      // A plot that cannot be drawn fails alone; the other outputs are still written.
      std::ostringstream script;
      WritePlotScript(script, o_, r, o_.plot->ends_with(".png"));
      if (const auto why = DrawPlot(*files_.plot, script.str(), StopSignal(), ChildProcess())) {
        files_.plot->Discard();
        files_.plot.reset();
        Say("--plot " + Quote(*o_.plot) + " was not written: " + *why);
        status_ = 1;
      }
    }
    if (files_.h5dump) files_.h5dump->Close();
    std::vector<OutputFile*> all = {files_.thermo.get(), files_.dump.get(), files_.json.get(),
                                    files_.plot.get()};
    all.insert(all.end(), tables.begin(), tables.end());
    CommitAll(all);
  }

  int Close() {
    if (!out_.flush()) {
      if (StopSignal() == SIGPIPE) return Stopped();  // the reader went away: quietly, as usual
      Say("writing the standard output failed" + Reason(outBuf_.error()));
      return 1;
    }
    if (!err_) return 1;  // "Strike" lines or progress that did not get out
    return StopSignal() ? Stopped() : status_;
  }

  // What a run that failed leaves: the live outputs as far as they got, nothing else.
  std::string Kept() const {
    const bool live =
        (files_.thermo && files_.thermo->published()) || (files_.dump && files_.dump->published());
    return live ? "the rows and frames written so far are kept; no other output was written"
                : "no output was written";
  }

  static std::string Reason(int error) {
    return error ? std::string(": ") + std::strerror(error) : "";
  }

  std::ostream& out_;
  std::ostream& err_;
  FdBuf& outBuf_;
  const Cluster& cluster_;
  const Provenance provenance_;  // the command line, its start and host
  std::optional<std::string> help_;
  std::optional<Checkpoint> resumed_;
  RunOptions o_;
  bool replicas_ = false;  // each rank runs a gas of its own
  std::optional<Session> session_;
  Continued continued_;  // the files of the checkpointed run that a restart goes on with
  RunOutputs files_;
  std::optional<Tallied> thermo_, dump_;
  RunIo io_;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace gasbox;
  const std::time_t started = std::time(nullptr);
  const std::vector<std::string> given(argv, argv + argc);  // before MPI may take its own
  EnsureStandardDescriptors();
  InstallSignalHandlers();
  // Our own buffers over the descriptors: a failed write keeps its reason. Standard error is
  // unbuffered and flushes standard output first, so the two interleave in order.
  FdBuf outBuf(STDOUT_FILENO), errBuf(STDERR_FILENO, 1024);
  std::ostream out(&outBuf), err(&errBuf);
  err.tie(&out);
  err.setf(std::ios::unitbuf);
  Cluster cluster;
  try {
    cluster = StartCluster(&argc, &argv);
  } catch (const std::exception& e) {
    err << "gasbox-lab: " << e.what() << "\n";
    return 1;
  }
  // Rank 0 holds the outputs: it alone must finish within mpirun's grace or leave none.
  if (cluster.Shared() && cluster.Root()) LimitStopGrace(MpirunStopGrace());
  int status = 1;
  if (cluster.rank != 0) {
    try {
      const std::vector<std::string> args(argv + 1, argv + argc);
      FollowRankZero(cluster, [&](const std::function<bool()>& told) {
        auto line = ReadCommandLine(args, AvailableMemory());
        if (const auto* exit = std::get_if<EarlyExit>(&line)) {
          return ReplicaReport{exit->status != 0 ? exit->status : 1, exit->message};
        }
        auto o = ReplicaOptions(std::get<NamedValues>(line), AvailableMemory(), cluster.rank,
                                cluster.size);
        if (const auto* exit = std::get_if<EarlyExit>(&o)) {
          return ReplicaReport{exit->status != 0 ? exit->status : 1, exit->message};
        }
        std::get<RunOptions>(o).mpirun = true;
        return RunReplica(
            std::get<RunOptions>(o), [] { return StopSignal() != 0; },
            [&] { return told() || StopSignal() != 0; });
      });
    } catch (const std::exception& e) {
      // Rank 0 waits on this one: only MPI can end the run now.
      err << "gasbox-lab: rank " << cluster.rank << " failed: " << e.what() << "\n";
      MPI_Abort(cluster.comm, 1);
    }
    EndCluster(cluster);
    // The run's status is rank 0's: a rank that ended with it first would have mpirun stop rank 0
    // while it still puts its outputs away.
    return 0;
  }
  {
    Program program(out, err, outBuf, cluster, ProvenanceHere(given, started));
    try {
      status = program.Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
      program.Say(e.what());
      status = 1;
    }
  }  // every output not committed is gone before the other ranks are let go
  OutputsSettled();
  if (MpiBroken()) MPI_Abort(cluster.comm, status);
  ReleaseRanks(cluster, status);
  EndCluster(cluster);
  return status;
}
