#include "cli/run.h"

int main(int argc, char** argv) { return run_sonivera(argc, argv); }
