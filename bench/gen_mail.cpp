// Writes generated messages as .eml files, for peer tools that read a mail folder:
//   gen_mail --count N --out FOLDER [--seed S]
// Files are numbered 000001.eml, ... so that they sort in generation order.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "synthetic.hpp"

int main(int argc, char** argv) {
    std::size_t count = 0;
    std::uint64_t seed = 20240101;
    std::filesystem::path out;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--count")
            count = std::stoull(value);
        else if (arg == "--seed")
            seed = std::stoull(value);
        else if (arg == "--out")
            out = value;
    }
    if (count == 0 || out.empty()) {
        std::fprintf(stderr, "usage: gen_mail --count N --out FOLDER [--seed S]\n");
        return 2;
    }
    std::filesystem::create_directories(out);
    bh::bench::SyntheticMail generator(seed);
    for (std::size_t i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06zu.eml", i);
        std::ofstream(out / name, std::ios::binary) << generator.next();
    }
    return 0;
}
