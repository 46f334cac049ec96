// Writes seeded configuration files in one of two patterns:
//   uniform        positions uniform in the box, Burgers values alternating +1 and -1, so that
//                  every file holds ceil(n/2) plus and floor(n/2) minus dislocations;
//   dipoles-walls  the two arrangements of relaxed edge dislocations that the maps are read
//                  for: like-sign walls along y (pp and mm excess along the y axis) and
//                  opposite-sign dipoles at +-45 degrees (the X of pm), equal numbers of plus
//                  and minus dislocations when n is even.
// The same seed gives the same bytes on every machine (own 53-bit conversion, no libm beyond the
// correctly rounded sqrt and fmod, "%.10g" text).
//
//   make-configurations --out DIR [--files F] [--dislocations N] [--lx L] [--ly L] [--seed S]
//                       [--prefix NAME] [--pattern uniform|dipoles-walls]
// writes DIR/NAME0001.txt ... (NAME defaults to "conf").
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

enum class pattern { uniform, dipoles_walls };

struct record {
    double x;
    double y;
    int b;
};

double uniform_unit(std::mt19937_64& engine) {
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

// A uniform number in [-half_width, half_width).
double jitter(std::mt19937_64& engine, double half_width) {
    return (2.0 * uniform_unit(engine) - 1.0) * half_width;
}

bool coin(std::mt19937_64& engine) {
    return (engine() >> 63) != 0;
}

double wrap(double value, double length) {
    const double inside = std::fmod(value, length);
    return inside < 0.0 ? inside + length : inside;
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: make-configurations --out DIR [--files F] [--dislocations N] [--lx L] [--ly L]"
        " [--seed S] [--prefix NAME] [--pattern uniform|dipoles-walls]\n",
        stderr);
    std::exit(2);
}

// Alike in type by their meaning: the number of records and the ranges they fall in.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<record> uniform_records(std::mt19937_64& engine, long dislocations, double lx,
                                    double ly) {
    std::vector<record> records;
    for (long k = 0; k < dislocations; ++k) {
        const double x = uniform_unit(engine) * lx;
        const double y = uniform_unit(engine) * ly;
        records.push_back({x, y, k % 2 == 0 ? 1 : -1});
    }
    return records;
}

// Lengths are in units of the mean spacing of all dislocations, so the structure keeps its
// look at any density: walls of 8 dislocations half a spacing apart (taller than a spacing,
// narrow in x), dipoles a quarter to three quarters of a spacing long.
constexpr long wall_size = 6;
constexpr double wall_step = 0.5;
constexpr double wall_half_width = 0.2;
constexpr double dipole_shortest = 0.4;
constexpr double dipole_longest = 1.4;
constexpr double dipole_half_spread = 0.1;

// About half of the dislocations stand in walls, as many plus walls as minus walls; the rest
// pair up into dipoles, the separation from the plus to the minus one along a random diagonal.
// An odd one out is a plus dislocation at a random position.
std::vector<record> dipoles_walls_records(std::mt19937_64& engine, long dislocations, double lx,
                                          double ly) {
    const double spacing = std::sqrt(lx * ly / static_cast<double>(dislocations));
    const long walls = dislocations / 3 / (2 * wall_size) * 2;
    const long dipoles = (dislocations - walls * wall_size) / 2;
    std::vector<record> records;
    for (long w = 0; w < walls; ++w) {
        const int b = w % 2 == 0 ? 1 : -1;
        const double x0 = uniform_unit(engine) * lx;
        const double y0 = uniform_unit(engine) * ly;
        for (long j = 0; j < wall_size; ++j) {
            const double x = x0 + jitter(engine, wall_half_width * spacing);
            const double y = y0 + (static_cast<double>(j) + jitter(engine, wall_half_width)) *
                                      wall_step * spacing;
            records.push_back({wrap(x, lx), wrap(y, ly), b});
        }
    }
    for (long d = 0; d < dipoles; ++d) {
        const double x0 = uniform_unit(engine) * lx;
        const double y0 = uniform_unit(engine) * ly;
        const double length =
            (dipole_shortest + (dipole_longest - dipole_shortest) * uniform_unit(engine)) * spacing;
        const double leg = length / std::sqrt(2.0);
        const double dx = (coin(engine) ? leg : -leg) + jitter(engine, dipole_half_spread * length);
        const double dy = (coin(engine) ? leg : -leg) + jitter(engine, dipole_half_spread * length);
        records.push_back({x0, y0, 1});
        records.push_back({wrap(x0 + dx, lx), wrap(y0 + dy, ly), -1});
    }
    if (static_cast<long>(records.size()) < dislocations)
        records.push_back({uniform_unit(engine) * lx, uniform_unit(engine) * ly, 1});
    return records;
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
    pattern kind = pattern::uniform;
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
        else if (std::strcmp(option, "--pattern") == 0 && std::strcmp(value, "uniform") == 0)
            kind = pattern::uniform;
        else if (std::strcmp(option, "--pattern") == 0 && std::strcmp(value, "dipoles-walls") == 0)
            kind = pattern::dipoles_walls;
        else
            usage();
    }
    if (out.empty() || files < 1 || dislocations < 0) usage();

    std::mt19937_64 engine(seed);
    for (long f = 1; f <= files; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "%04ld.txt", f);
        std::string path = out;
        path.append("/").append(prefix).append(name);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        const std::vector<record> records =
            kind == pattern::uniform ? uniform_records(engine, dislocations, lx, ly)
                                     : dipoles_walls_records(engine, dislocations, lx, ly);
        for (const record& r : records) std::fprintf(file, "%.10g %.10g %d\n", r.x, r.y, r.b);
        if (std::fclose(file) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
