/*
 * Writes a gnuplot script that shows the final speeds as a histogram beside a Maxwell-Boltzmann
 * curve, and the running pressure beside the ideal-gas pressure. DrawPlot then pipes that script
 * to a spawned gnuplot whose standard output is the plot file. While gnuplot runs, its pid is held
 * in child, and it is reset to zero once gnuplot has been reaped. A stop request seen during
 * writing or waiting sends it SIGTERM once. HaveGnuplot searches PATH for an executable gnuplot.
 */
#include "lab/report/Plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace gasbox {

namespace {

// Empty for error 0, else ": " and the system's text, ready to append to a message.
std::string Reason(int error) { return error ? std::string(": ") + std::strerror(error) : ""; }

}  // namespace

void WritePlotScript(std::ostream& out, const RunOptions& o, const RunResult& r, bool png) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  // A gas at rest (one particle, or speeds that all cancel) still gets a drawable range.
  const double fastest =
      r.finalSpeeds.empty() ? 0 : *std::max_element(r.finalSpeeds.begin(), r.finalSpeeds.end());
  // The factor keeps the fastest speed inside [0, top), so the last bin counts it: fastest 2 gives
  // top 2.0002. A top that is zero or not finite becomes 1.
  const double top = std::isfinite(fastest) && fastest > 0 ? fastest * 1.0001 : 1;
  // The curve for the temperature the speeds have now; collisions with several partners in a
  // step need not conserve the energy drawn at the start.
  double sumSquares = 0;
  for (double v : r.finalSpeeds) sumSquares += v * v;
  // By equipartition, kT = m<v²>/3 of the speeds now. With no speeds, kT falls back to the
  // summary's temperature.
  const double kT = r.finalSpeeds.empty()
                        ? kBoltzmann * s.temperature
                        : p.m * sumSquares / (3 * static_cast<double>(r.finalSpeeds.size()));
  const int bins = 60;
  std::vector<double> density(bins, 0);
  const double width = top / bins;
  for (double v : r.finalSpeeds) {
    // The negated test also drops NaN speeds, which no bin could hold.
    if (!(v >= 0 && v < top)) continue;
    // The clamp guards against rounding that would give bin 60 for a speed just under top.
    const int b = std::min(bins - 1, static_cast<int>(v / width));
    // Each speed adds 1/(N·width), so the bars integrate to one: N = 1000 and width 0.05 give 0.02
    // per speed.
    density[b] += 1 / (static_cast<double>(r.finalSpeeds.size()) * width);
  }
  out << (png ? "set terminal pngcairo size 1200,500 font 'sans,10'\n"
              : "set terminal svg size 1200,500 dynamic font 'sans,11' background rgb 'white'\n");
  out << "$speeds << EOD\n";
  for (int b = 0; b < bins; ++b)
    out << Exact((b + 0.5) * width) << ' ' << Exact(density[b]) << '\n';
  out << "EOD\n$pressure << EOD\n";
  const std::size_t n = r.runningPressure.size();
  for (const auto& [step, pressure] : r.runningPressure) {
    // Rows that are not finite are left out, so gnuplot reads only numbers.
    if (std::isfinite(pressure)) out << step << ' ' << Exact(pressure) << '\n';
  }
  // With no pressure rows, only the ideal-gas line is drawn, over a fixed x range of 0 to 1.
  out << "EOD\n"
      << "set multiplot layout 1,2 title \"" << p.N << " particles, radius " << p.r << ", "
      << r.stepsDone << " steps\"\n"
      << "kT = " << Exact(kT) << "\nm = " << Exact(p.m) << "\n"
      << "f(v) = 4*pi*(m/(2*pi*kT))**1.5 * v**2 * exp(-m*v**2/(2*kT))\n"
      << "set title 'Speeds at the end'\nset xlabel 'speed'\nset ylabel 'probability density'\n"
      << "set xrange [0:" << Exact(top) << "]\nset style fill solid 0.4\nset key top right\n"
      << "plot $speeds using 1:2 with boxes lc rgb '#4477aa' title 'simulation'"
      << (kT > 0 && std::isfinite(kT) ? ", f(x) with lines lw 2 lc rgb '#cc3311' title "
                                        "'Maxwell-Boltzmann at the final temperature'"
                                      : "")
      << "\n"
      << "set title '" << (AllPeriodic(p.boundary) ? "Virial pressure" : "Pressure on the walls")
      << "'\nset xlabel 'step'\nset ylabel 'pressure'\n"
      << "set autoscale x\nset yrange [0:*]\nset key bottom right\n"
      << (n == 0 ? "set xrange [0:1]\nplot "
                 : "plot $pressure using 1:2 with lines lw 2 lc rgb '#4477aa' "
                   "title 'measured (running)', ")
      << Exact(std::isfinite(s.idealPressure) ? s.idealPressure : 0)
      << " with lines dt 2 lw 2 lc rgb '#cc3311' title 'ideal gas N k T / V'\n"
      << "unset multiplot\n";
}

std::optional<std::string> DrawPlot(OutputFile& plot, const std::string& script,
                                    const volatile std::sig_atomic_t& stop,
                                    std::atomic<pid_t>& child) {
  int pipeFds[2];
  // O_CLOEXEC keeps the write end out of gnuplot. If gnuplot held it, its standard input would
  // never reach end of file.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("cannot start gnuplot") + Reason(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, plot.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char name[] = "gnuplot";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the read end, so writes fail once gnuplot has exited rather than block.
  close(pipeFds[0]);
  if (spawned != 0) {
    close(pipeFds[1]);
    return "cannot start gnuplot" + Reason(spawned);
  }
  child = pid;
  // gnuplot may quit early: that is its failure, not a stop request.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, writing to a gnuplot that has quit returns an error instead of ending
  // this process. The old action is restored after the wait.
  sigaction(SIGPIPE, &ignore, &old);
  bool killed = false;
  auto stopIfAsked = [&] {
    if (stop && !killed) {
      kill(pid, SIGTERM);
      killed = true;
    }
  };
  bool written = true;
  // The loop ends on a full write, a failed write, or a kill.
  for (std::size_t at = 0; at < script.size() && !killed;) {
    const ssize_t n = write(pipeFds[1], script.data() + at, script.size() - at);
    if (n < 0 && errno == EINTR) {
      stopIfAsked();
      continue;
    }
    if (n <= 0) {
      written = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  close(pipeFds[1]);
  int status = 0;
  // The wait is retried after each interruption, passing on a stop request at most once.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
    stopIfAsked();
  }
  child = 0;
  sigaction(SIGPIPE, &old, nullptr);
  // A stop sent to the whole process group (as timeout and the terminal do) may end gnuplot
  // before we do: that too is an interrupted drawing.
  if (killed || (stop && !WIFEXITED(status))) return std::string("drawing was interrupted");
  if (!WIFEXITED(status)) return std::string("gnuplot was ended by a signal");
  if (WEXITSTATUS(status) != 0) {
    return "gnuplot failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  // A failed write is reported only after gnuplot's own exit status, which says more.
  if (!written) return std::string("gnuplot did not read its script");
  return std::nullopt;
}

bool HaveGnuplot() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Each colon-separated entry is tried, including a trailing empty one. With no PATH set,
  // /usr/bin and /bin are searched.
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string candidate = dirs.substr(from, to - from) + "/gnuplot";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

}  // namespace gasbox
