/*
 * Hands the process entry point to the desktop launcher and returns its exit status.
 */
#include "desktop.hpp"

int main() {
    return bh::desktop::main();
}
