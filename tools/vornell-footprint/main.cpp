// vornell-footprint: reports how much of each memory category of the given processes is dirty and how much
// lies in swap, as a JSON file.
//
//   vornell-footprint --swapped -f bytes -j OUTPUT.json PID...   ("-j -" writes to standard output)
//
// Processes that cannot be read (gone, or another user's) are left out; the file is written in every case.
#include <string>
#include <vector>

#include "VornellCore/SwapProbe.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return vornell::FootprintSampler::run(arguments, "/proc");
}
