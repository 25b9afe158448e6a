/*
 * Entry point that hands control to lark_gate::run, which never returns.
 */
#include "lib.h"

int main() { lark_gate::run(); }
