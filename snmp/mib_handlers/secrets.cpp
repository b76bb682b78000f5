// Secrets: the passwords, shown only as set or not.
#include "core/param_record.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

// Only the three named password rows are served. A Set stores the received text under the row's
// name. A Get returns MIB_SECRET_TEXT when a value is stored and an empty text otherwise, so the
// stored value itself is never put in the reply.
int h_password(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    bool known = named(row, "passwd") || named(row, "nf_pop3_passwd") || named(row, "nf_smtp_pwd");
    if (!known) return SNMP_GEN_ERR;
    if (is_set) return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
    return put_text(buffer, length, is_set_text(stored_text(row)) ? MIB_SECRET_TEXT : "");
}

// The row is ignored and "passwd" is always the target. A failed store returns its error;
// otherwise a Set, like a Get, answers with "SET" or "NOT_SET", read from g_params.passwd after
// the store.
int h_hp_password(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        int r = mib_store_parameter("passwd", reinterpret_cast<const char*>(buffer));
        if (r != SNMP_NO_ERROR) return r;
    }
    return put_text(buffer, length, is_set_text(g_params.passwd) ? "SET" : "NOT_SET");
}

}  // namespace mib_handlers
