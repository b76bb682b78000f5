// The real board has no test services.
#include "core/poll.h"

void board_test_services(ConnectionManager*) {}
