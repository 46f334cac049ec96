// Writes seeded uniform random configuration files: positions uniform in the box, Burgers values
// alternating +1 and -1, so that every file holds ceil(n/2) plus and floor(n/2) minus dislocations.
// The same seed gives the same bytes on every machine (own 53-bit conversion, "%.10g" text).
//
//   make-configurations --out DIR [--files F] [--dislocations N] [--lx L] [--ly L] [--seed S]
//                       [--prefix NAME]
// writes DIR/NAME0001.txt ... (NAME defaults to "conf").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

double uniform_unit(std::mt19937_64& engine) {
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: make-configurations --out DIR [--files F] [--dislocations N] [--lx L] [--ly L]"
        " [--seed S] [--prefix NAME]\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::string prefix = "conf";
    long files = 1;
    long dislocations = 100;
    double lx = 1.0;
    double ly = 1.0;
    unsigned long long seed = 1;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (std::strcmp(option, "--out") == 0)
            out = value;
        else if (std::strcmp(option, "--prefix") == 0)
            prefix = value;
        else if (std::strcmp(option, "--files") == 0)
            files = std::strtol(value, nullptr, 10);
        else if (std::strcmp(option, "--dislocations") == 0)
            dislocations = std::strtol(value, nullptr, 10);
        else if (std::strcmp(option, "--lx") == 0)
            lx = std::strtod(value, nullptr);
        else if (std::strcmp(option, "--ly") == 0)
            ly = std::strtod(value, nullptr);
        else if (std::strcmp(option, "--seed") == 0)
            seed = std::strtoull(value, nullptr, 10);
        else
            usage();
    }
    if (out.empty() || files < 1 || dislocations < 0) usage();

    std::mt19937_64 engine(seed);
    for (long f = 1; f <= files; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "%04ld.txt", f);
        const std::string path = out + "/" + prefix + name;
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        for (long k = 0; k < dislocations; ++k) {
            const double x = uniform_unit(engine) * lx;
            const double y = uniform_unit(engine) * ly;
            std::fprintf(file, "%.10g %.10g %d\n", x, y, k % 2 == 0 ? 1 : -1);
        }
        if (std::fclose(file) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
