// embed.cpp: runs the image in the file named by its argument on a network
// of the vmnet library, printing the monitor's lines as vmnet does.
//   embed IMAGE_FILE

#include <vmnet/vmnet.hpp>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: embed IMAGE_FILE\n";
        return 2;
    }
    try {
        const vmnet::Image image = vmnet::Image::fromFile(argv[1]);
        vmnet::limitMemoryToSystem();
        vmnet::Network network(image, [](vmnet::Word y) { std::cout << y << '\n'; });
        network.run();
    } catch (const vmnet::Error& e) {
        std::cout.flush();
        std::cerr << e.report() << '\n';
        return e.exitStatus();
    }
}
