// The program's entry.
#include "app/program.h"

int main(int argc, char** argv) { wobbin::run_program(argc, argv); }
