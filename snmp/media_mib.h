// The media columns of the printer ports' PJL monitors as MIB objects under
// 1.3.6.1.4.1.3952.43: the media type and paper of each input tray, the name
// and weight class of each media type.
#pragma once

struct SnmpOid;
struct SnmpValue;
struct MibSubtree;

// The get-next function of the registry row 1.3.6.1.4.1.3952.43: the media
// columns of the printer ports' monitors; anything else goes on to the
// subtree's table.  Task only.
int pjl_media_mib(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
