#pragma once

namespace hub::app {

// Assembles the window shell, builds the application configuration and runs the application
// until it ends. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace hub::app
