#include "roles/app_entry.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The role is picked from argv before any Qt application object exists.
    std::vector<std::string> args(argv + 1, argv + argc);
    return tolvaro::app_entry::main(args);
}
