// plenk-traskel-config: the program's entry point.
#include "apps/program.h"

int main(int argc, char** argv) { return apps::Main("plenk-traskel-config", argc, argv); }
