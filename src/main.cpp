/*
 * Passes the command line to hub::app::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return hub::app::run(argc, argv); }
