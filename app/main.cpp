// printsrv: the main program of the print server.
#include <cstring>

#include "app/startup.h"
#include "board/board.h"
#include "core/cert_gen.h"

int main(int argc, char** argv) {
    // The key generating child: it reads only its command line and writes
    // only its standard output, so it needs no board.
    if (argc > 1 && strcmp(argv[1], CERT_CHILD_MODE) == 0) cert_child_main(argc, argv);
    // Before anything touches the system: the host board refuses to run
    // without a board root or in the machine's own network namespace.
    if (board_check_isolation() != 0) return EXIT_REFUSED;
    static_init_all();
    printsrv_main(argc, argv);
}
