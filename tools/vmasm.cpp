// vmasm: assembles a source file (or standard input) into image text on
// standard output.
//   vmasm [source.asm]

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "asm.hpp"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: vmasm [source.asm]\n";
        return 2;
    }
    std::stringstream source;
    if (argc == 2) {
        std::ifstream file(argv[1], std::ios::binary);
        if (!file) {
            std::cerr << "vmasm: cannot read " << argv[1] << "\n";
            return 1;
        }
        source << file.rdbuf();
    } else {
        source << std::cin.rdbuf();
    }
    try {
        std::cout << imageText(assemble(source.str()));
    } catch (const AsmError& e) {
        std::cerr << "vmasm: " << (argc == 2 ? std::string(argv[1]) + ": " : "") << e.what() << "\n";
        return 1;
    }
}
