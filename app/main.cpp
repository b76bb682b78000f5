// printsrv: the main program of the print server.
#include "app/startup.h"
#include "board/board.h"

int main(int argc, char** argv) {
    // Before anything touches the system: the host board refuses to run
    // without a board root or in the machine's own network namespace.
    if (board_check_isolation() != 0) return EXIT_REFUSED;
    static_init_all();
    printsrv_main(argc, argv);
}
