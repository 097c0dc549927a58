#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include "lab/io/SafeFiles.h"
#include "lab/options/Options.h"
#include "lab/report/Reports.h"
#include "lab/run/Session.h"

namespace gasbox {

// A gnuplot script drawing the speed distribution and the running pressure.
void WritePlotScript(std::ostream& out, const RunOptions& o, const RunResult& r, bool png);

// Whether gnuplot is on the PATH.
bool HaveGnuplot();

// Runs gnuplot with its standard output on the plot's file; no shell and no user text on its
// command line. A stop signal ends the drawing; child holds gnuplot's pid while it runs.
// Returns why the plot was not drawn, if it was not.
std::optional<std::string> DrawPlot(OutputFile& plot, const std::string& script,
                                    const volatile std::sig_atomic_t& stop,
                                    std::atomic<pid_t>& child);

}  // namespace gasbox
