#include <new>

#include "common/console.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    const char* invocation_name = argc > 0 ? argv[0] : "dislocorr";
    try {
        const int status = dislocorr::run(argc, argv);
        // The summary holds the integrals: losing it must not pass for a complete run.
        if (!dislocorr::out_complete()) {
            dislocorr::fatal(invocation_name, "unable to write standard output");
        }
        return status;
    } catch (const std::bad_alloc&) {
        dislocorr::fatal(invocation_name, "out of memory");
    }
}
