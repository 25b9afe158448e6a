#include "program/program.h"

int main(int argc, char** argv) {
    lark_gate::run(argc, argv);
}
