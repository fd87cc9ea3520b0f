/*
 * Hands the arguments to tarnwick_gui::run and exits with its result.
 */
#include "app.hpp"

int main(int argc, char** argv) { return tarnwick_gui::run(argc, argv); }
