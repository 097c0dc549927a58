// The explorer's gas as a Python object: options as keyword arguments, validated by the
// explorer's own parser; the state as numpy views; checkpoints shared with gasbox-lab.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "classic/Driver.h"
#include "lab/Checkpoint.h"
#include "lab/LabOptions.h"
#include "lab/LabRestart.h"
#include "lab/LabRun.h"

namespace py = pybind11;
using namespace gasbox;

namespace {

// Options that write files or shape the explorer's console output: a Simulation has its own
// ways to the same (thermo, checkpoint(), run()).
const char* const kNotHere[] = {
    "thermo",         "dump",       "dump_every",       "json",    "plot",  "quiet",
    "classic_output", "checkpoint", "checkpoint_every", "restart", "steps", "help"};

// keyword=value as the command line spells it: --keyword value (underscores as dashes).
std::vector<std::string> Arguments(const py::kwargs& kwargs) {
  std::vector<std::string> args;
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    for (const char* refused : kNotHere) {
      if (name == refused) {
        throw py::value_error(
            name + " is not an option of a Simulation" +
            (name == "steps" ? std::string(": give the steps to run()") : std::string()));
      }
    }
    std::string option = "--" + name;
    for (char& c : option) c = c == '_' ? '-' : c;
    if (value.is_none()) continue;
    if (py::isinstance<py::bool_>(value)) {
      if (value.cast<bool>()) args.push_back(option);
      continue;
    }
    args.push_back(option);
    auto spell = [](const py::handle& v) {
      // repr of a float is its shortest exact form, which the parser reads back to the bit.
      return py::isinstance<py::float_>(v) ? std::string(py::repr(v)) : std::string(py::str(v));
    };
    // Sequences (lists, tuples, numpy arrays) give several values, as --box 4 5 6.
    if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value)) {
      for (const py::handle& item : value) args.push_back(spell(item));
    } else {
      args.push_back(spell(value));
    }
  }
  return args;
}

LabOptions Parse(const std::vector<std::string>& args) {
  auto parsed = ParseLabOptions(args, AvailableMemory());
  if (const auto* exit = std::get_if<LabExit>(&parsed)) throw py::value_error(exit->message);
  return std::get<LabOptions>(parsed);
}

py::object Figure(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::none(); }

const char* const kWalls[6] = {"x_low", "x_high", "y_low", "y_high", "z_low", "z_high"};

class Simulation {
 public:
  explicit Simulation(LabSession session) : session_(std::move(session)) {}

  static Simulation Create(const py::kwargs& kwargs) {
    const LabOptions o = Parse(Arguments(kwargs));
    auto start = PrepareStart(o);
    if (const auto* exit = std::get_if<LabExit>(&start)) throw py::value_error(exit->message);
    LabOptions asked = o;
    asked.params.time = 0;
    return Simulation(StartSession(asked, std::move(std::get<GasState>(start))));
  }

  static Simulation Restart(const std::string& path, const py::kwargs& kwargs) {
    const Checkpoint c = ReadCheckpoint(path);
    std::vector<std::string> args = Arguments(kwargs);
    args.insert(args.end(), {"--restart", path});
    auto parsed = RestartOptions(args, c, AvailableMemory());
    if (const auto* exit = std::get_if<LabExit>(&parsed)) throw py::value_error(exit->message);
    return Simulation(ResumeSession(std::get<LabOptions>(parsed), c));
  }

  // Runs in pieces of about a fiftieth of a second with the GIL released, looking for signals
  // (Ctrl-C) between them: an interrupt leaves the state of the last step done.
  std::int64_t Run(std::int64_t steps) {
    if (steps < 0) throw py::value_error("steps must be 0 or more; got " + std::to_string(steps));
    Claim claim(*this);
    LabResult& r = session_.r;
    GasParams& p = session_.o.params;
    if (steps > std::numeric_limits<std::int64_t>::max() - r.stepsDone ||
        !std::isfinite(static_cast<double>(r.stepsDone + steps) * p.dt)) {
      throw py::value_error("steps must be fewer: the run's time must stay finite");
    }
    p.time = r.stepsDone + steps;
    r.interrupted = false;
    LabIo io;
    io.thermoRows = &rows_;
    using Clock = std::chrono::steady_clock;
    std::int64_t done = 0, piece = 1;
    while (done < steps) {
      const std::int64_t n = std::min(piece, steps - done);
      const Clock::time_point from = Clock::now();
      {
        py::gil_scoped_release release;
        done += RunSteps(session_, n, io);
      }
      if (PyErr_CheckSignals() != 0) {
        r.interrupted = true;
        throw py::error_already_set();
      }
      if (Clock::now() - from < std::chrono::milliseconds(20) && piece < (1 << 30)) piece *= 2;
    }
    return done;
  }

  // A read-only (N, 3) view of the engine's array, kept alive by the simulation.
  py::array View(py::object self, bool positions) {
    Claim claim(*this);
    ReadSessionState(session_);
    const std::vector<coord3D>& a = positions ? session_.s.X : session_.s.V;
    static_assert(sizeof(coord3D) == 3 * sizeof(double));
    py::array_t<double> view(
        {static_cast<py::ssize_t>(a.size()), py::ssize_t{3}},
        {static_cast<py::ssize_t>(sizeof(coord3D)), static_cast<py::ssize_t>(sizeof(double))},
        &a.data()->x, self);
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
  }

  LabSummary Summary() const { return Summarize(session().o, session().r); }

  py::dict WallPressure() const {
    const LabSummary s = Summary();
    py::dict walls;
    for (int w = 0; w < 6; ++w) walls[kWalls[w]] = Figure(s.wallPressure[w]);
    return walls;
  }

  py::dict Thermo() const {
    Idle();
    const std::size_t n = rows_.size();
    py::array_t<std::int64_t> step(n);
    py::array_t<std::uint64_t> contacts(n);
    std::vector<py::array_t<double>> columns;
    for (int c = 0; c < 11; ++c) columns.emplace_back(n);
    for (std::size_t k = 0; k < n; ++k) {
      const ThermoRow& row = rows_[k];
      step.mutable_at(k) = row.step;
      contacts.mutable_at(k) = row.contacts;
      double total = 0;
      for (double w : row.impulse) total += w;  // as the CSV sums it
      const double values[11] = {row.time,       total,          row.impulse[0], row.impulse[1],
                                 row.impulse[2], row.impulse[3], row.impulse[4], row.impulse[5],
                                 row.pressure,   row.kinetic,    row.temperature};
      for (int c = 0; c < 11; ++c) columns[c].mutable_at(k) = values[c];
    }
    const char* const names[11] = {"time",           "impulse",        "impulse_x_low",
                                   "impulse_x_high", "impulse_y_low",  "impulse_y_high",
                                   "impulse_z_low",  "impulse_z_high", "pressure",
                                   "kinetic_energy", "temperature"};
    py::dict thermo;
    thermo["step"] = step;
    for (int c = 0; c < 11; ++c) thermo[names[c]] = columns[c];
    thermo["contacts"] = contacts;
    return thermo;
  }

  py::object Results() const {
    std::ostringstream text;
    WriteJson(text, session().o, session().r);
    return py::module_::import("json").attr("loads")(text.str());
  }

  void Save(const std::string& path) {
    Claim claim(*this);
    WriteCheckpoint(path, MakeCheckpoint(session_, std::nullopt, std::nullopt));
  }

  const LabSession& session() const {
    Idle();
    return session_;
  }

 private:
  // One call at a time: run() lets other threads in while it steps.
  struct Claim {
    Simulation& s;
    explicit Claim(Simulation& sim) : s(sim) {
      if (s.busy_) throw std::runtime_error("the simulation is running in another thread");
      s.busy_ = true;
    }
    ~Claim() { s.busy_ = false; }
  };
  void Idle() const {
    if (busy_) throw std::runtime_error("the simulation is running in another thread");
  }
  LabSession session_;
  std::vector<ThermoRow> rows_;
  bool busy_ = false;
};

py::dict Classic() {
  // The explorer's defaults are the classic run.
  const LabOptions o = Parse({});
  auto start = PrepareStart(o);
  LabSession s = StartSession(o, std::move(std::get<GasState>(start)));
  const GasParams& p = o.params;
  py::array_t<double> trace({static_cast<py::ssize_t>(p.time), py::ssize_t{3}});
  for (std::int64_t t = 0; t < p.time; ++t) {
    RunSteps(s, 1, LabIo{});
    const coord3D& x = s.s.X[*p.tracer];
    trace.mutable_at(t, 0) = x.x;
    trace.mutable_at(t, 1) = x.y;
    trace.mutable_at(t, 2) = x.z;
  }
  const ClassicReport report = MakeReport(p, s.r.momentum, s.r.EkStart);
  py::dict out;
  out["trace"] = trace;
  out["momentum"] = report.momentum;
  out["pressure"] = report.Pwall;
  out["area"] = report.S;
  out["temperature"] = report.TempExp;
  return out;
}

}  // namespace

PYBIND11_MODULE(gasbox, m) {
  m.doc() =
      "A gas of equal spheres in a closed box: the gasbox explorer's runs from Python.\n\n"
      "Simulation(**options) takes the options of gasbox-lab as keyword arguments\n"
      "(particles=, radius=, box=, mass=, dt=, seed=, dynamics=, boundary=, init=,\n"
      "velocities=, temperature=, pairs=, tracer=, config=, ...), checked by the explorer's\n"
      "own parser: a bad value raises ValueError with the explorer's message.";
  py::register_exception<CheckpointError>(m, "CheckpointError", PyExc_OSError);
  py::register_exception<AllocationError>(m, "AllocationError", PyExc_MemoryError);

  py::class_<Simulation>(m, "Simulation", R"(A run of the gas that advances piece by piece.

Views: `positions` and `velocities` are read-only (N, 3) float64 arrays over the engine's own
memory, without a copy. A view shows the instant it was taken until the next run(); the
time-stepped engine reuses its buffers from step to step, so afterwards the view's contents are
undefined (never its memory: the view keeps the simulation alive). Keep a state with
numpy.array(sim.positions).)")
      .def(py::init(&Simulation::Create),
           R"(Simulation(**options): the start the options ask for, at step 0.

Keywords are gasbox-lab's options, underscores for dashes: particles=1000, radius=0.1,
box=10 or box=(4, 5, 6), mass=, dt=, seed=, dynamics='step'|'event',
boundary='walls'|'periodic', init='classic'|'random'|'lattice', velocities='uniform'|'maxwell',
temperature=, pairs='grid'|'all', config='run.ini'. A value out of range raises ValueError
with the message gasbox-lab gives.)")
      .def_static("restart", &Simulation::Restart, py::arg("path"),
                  R"(Simulation.restart(path, **options): continue the run saved in path (by
checkpoint() or gasbox-lab --checkpoint). Options that change the physics must equal the
checkpoint's; thermo starts empty.)")
      .def("run", &Simulation::Run, py::arg("steps"),
           R"(run(steps): advance steps sampled instants (time steps, or samples of the event
dynamics) and return how many were done. The GIL is released while stepping; Ctrl-C stops the
run after the current step and raises KeyboardInterrupt, the state that of the last step done.)")
      .def_property_readonly(
          "positions", [](py::object self) { return self.cast<Simulation&>().View(self, true); },
          "Positions (N, 3), a read-only view; see the class notes for how long it holds.")
      .def_property_readonly(
          "velocities", [](py::object self) { return self.cast<Simulation&>().View(self, false); },
          "Velocities (N, 3), a read-only view; see the class notes for how long it holds.")
      .def_property_readonly(
          "step", [](const Simulation& s) { return s.session().r.stepsDone; },
          "Sampled instants done.")
      .def_property_readonly(
          "time",
          [](const Simulation& s) {
            return static_cast<double>(s.session().r.stepsDone) * s.session().o.params.dt;
          },
          "Simulated time so far.")
      .def_property_readonly(
          "pressure", [](const Simulation& s) { return Figure(s.Summary().pressure); },
          "Pressure on the six walls over the run so far (None in a periodic box or at step 0).")
      .def_property_readonly(
          "virial_pressure", [](const Simulation& s) { return Figure(s.Summary().virialPressure); },
          "Bulk pressure from the collisions (event dynamics; None otherwise).")
      .def_property_readonly("wall_pressure", &Simulation::WallPressure,
                             "Pressure on each wall: dict x_low, x_high, ..., z_high.")
      .def_property_readonly(
          "temperature", [](const Simulation& s) { return s.Summary().temperature; },
          "Temperature per particle: the mean over the sampled instants (k = 1.38).")
      .def_property_readonly(
          "kinetic_energy", [](const Simulation& s) { return s.session().r.EkEnd; },
          "Kinetic energy at the current instant.")
      .def_property_readonly("thermo", &Simulation::Thermo,
                             "The steps run (since construction or restart), as the thermo CSV's "
                             "columns: dict of numpy arrays.")
      .def("results", &Simulation::Results,
           "The run's summary as gasbox-lab --json writes it (a dict).")
      .def("checkpoint", &Simulation::Save, py::arg("path"),
           "checkpoint(path): save the state at the current instant, to continue with "
           "Simulation.restart or gasbox-lab --restart.");

  m.def("classic", &Classic,
        R"(The classic run (10000 points, ten steps): dict with trace, the (10, 3) positions of
particle 15 after each step, and the report's momentum (the raw wall momentum sum), pressure,
area and temperature.)");
}
