// Formats a list of report values many times, for callgrind to count the instructions spent
// inside append_fixed. Input: a file with one "digits value" pair per line.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "number_format.hpp"

namespace {

struct Sample {
    int digits;
    double value;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: format_cost VALUES_FILE ROUNDS\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "r");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<Sample> samples;
    Sample sample{};
    while (std::fscanf(file, "%d %lf", &sample.digits, &sample.value) == 2) samples.push_back(sample);
    std::fclose(file);
    const long rounds = std::strtol(argv[2], nullptr, 10);

    // The lengths are summed so that no call can be optimised away; each text is new, as each
    // report message is.
    unsigned long long bytes = 0;
    for (long round = 0; round < rounds; ++round) {
        for (const Sample& s : samples) {
            plantwright::Text text;
            plantwright::append_fixed(text, s.value, s.digits);
            bytes += text.view().size();
        }
    }
    std::printf("formatted %llu numbers, %llu bytes\n",
                static_cast<unsigned long long>(samples.size()) * static_cast<unsigned long long>(rounds), bytes);
    return 0;
}
