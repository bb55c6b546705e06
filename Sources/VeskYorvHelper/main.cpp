/*
 * Hands the process arguments to helperMain and exits with its result.
 */
#include "app/Entry.hpp"

int main(int argc, char** argv) { return helper::helperMain(argc, argv); }
