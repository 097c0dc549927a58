/*
 * Runs the classic program with default parameters on standard output and error.
 */
#include <iostream>

#include "classic/Driver.h"

int main() { return gasbox::ClassicMain(gasbox::GasParams{}, std::cout, std::cerr); }
