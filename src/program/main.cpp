/*
 * Starts the program by handing the raw command line to program::run.
 */
#include "program/program.h"

int main(int argc, char** argv) {
    program::run(argc, argv);
}
