/*
 * Program entry point: hands the command line to printsrv_main.
 */
#include "core/startup.h"

// Reaching the end of main without a return exits with status 0.
int main(int argc, char** argv) { printsrv_main(argc, argv); }
