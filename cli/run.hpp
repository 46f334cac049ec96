// The whole run of dislocorr, from the command line to the result files and the summary.
#pragma once

namespace dislocorr {

// Returns the exit status of a run that ends normally. Errors of the command line end the process
// themselves; a failure of the run itself is thrown as run_error, for main to print.
int run(int argc, const char* const* argv);

}  // namespace dislocorr
