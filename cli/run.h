// The sonivera program: from the command line to the rendered files.
//
// Threads: main thread (the engine plays on it); with --jobs each worker process
// runs the same code on its share of the files.
#pragma once

constexpr int EXIT_RENDERED = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int run_sonivera(int argc, char** argv);
