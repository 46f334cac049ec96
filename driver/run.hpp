// The whole run of dislocorr, from the command line to the result files and the summary.
#pragma once

namespace dislocorr {

// Returns the exit status of a run that ends normally; fatal errors end the process themselves.
int run(int argc, const char* const* argv);

}  // namespace dislocorr
