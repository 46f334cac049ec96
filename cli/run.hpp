// The whole run of dislocorr, from the command line to the result files and the summary.
#pragma once

namespace dislocorr {

// Returns the exit status of a run that ends normally. Errors of the command line end the process
// themselves; a failure of the run itself is thrown (run_error, std::bad_alloc, any other), for
// run_and_report to print.
int run(int argc, const char* const* argv);

// run, and the one place where what a run throws becomes its message and exit status: it ends
// the process with "<invocation name> error: <what()>" and the run_error's status,
// "... error: out of memory" for memory that ran out, "... error: <what()>" and status 1 for any
// other failure, and "... error: unable to write standard output" when the console text was
// lost. Returns the exit status of a run that ends normally.
int run_and_report(int argc, const char* const* argv);

}  // namespace dislocorr
