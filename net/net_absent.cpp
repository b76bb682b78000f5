// Stand-ins for the subsystems that the network start reaches and that are
// not built yet (none at present).
#include "net/net_absent.h"
