// Many files at once: the work spread over threads (the filter keeps no
// state, and the kernel serialises what it shares), the reports printed in
// the order of the files, and a progress bar on a terminal.
#pragma once

#include <cstddef>
#include <functional>

#include "commands.hpp"

namespace halocut {

// Runs `work(i)` for each i below `count` on `jobs` threads and prints each
// report as soon as those before it are printed. With `progress`, standard
// error shows "[#####     ] done/total" while the work goes on. Returns the
// number of reports that failed.
std::size_t runAll(std::size_t count, unsigned jobs, bool progress, const std::function<Report(std::size_t)>& work);

}  // namespace halocut
