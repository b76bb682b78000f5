// The real board has no test services.
#include "app/service_table.h"

void board_test_services(ConnectionManager*) {}
