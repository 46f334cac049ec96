#include <new>

#include "common/console.hpp"
#include "driver/run.hpp"

int main(int argc, char** argv) {
    try {
        return dislocorr::run(argc, argv);
    } catch (const std::bad_alloc&) {
        dislocorr::fatal(argc > 0 ? argv[0] : "dislocorr", "out of memory");
    }
}
