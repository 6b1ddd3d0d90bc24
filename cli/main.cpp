#include "cli/run.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "input/file_names.h"

// The arguments come from the wide command line, as UTF-8, so that every name
// Windows can hold reaches the program whole (the narrow argv holds only what
// the ANSI code page can).
int main(int, char**) {
    std::vector<std::string> arguments = program_arguments();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return run_sonivera(int(arguments.size()), argv.data());
}
#else
int main(int argc, char** argv) { return run_sonivera(argc, argv); }
#endif
