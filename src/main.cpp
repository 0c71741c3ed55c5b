#include "app/program.h"

int main(int argc, char** argv) { return tavo::program_main(argc, argv); }
