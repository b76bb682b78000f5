// The port texts: a port's type, model, maker, command set and device ID,
// the job at the head of the list and the status display texts.
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// The job at the head of the job list, or nullptr.
PrintJob* head_job() {
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        PrintJob* job = job_of(n);
        if (job->state > JOB_FREE) return job;
    }
    return nullptr;
}

}  // namespace

int h_port_text(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int column = static_cast<int>(subid_from_end(row, 2));
    uint32_t instance = subid_from_end(row, 1);
    int port =
        instance >= 1 && instance <= PORT_MAX ? static_cast<int>(instance) - 1 : g_mib_printer;
    switch (column) {
        case 3:
            return put_integer(buffer, port_type_code_mib(port));
        case 4: {
            PrintJob* job = head_job();
            return put_text(buffer, length, job ? job->name : "no print job available");
        }
        case 7:
            return put_text(buffer, length, port_device_id(g_mib_printer));
        case 15:
            return put_text(buffer, length, port_model(port));
        case 16:
            return put_text(buffer, length, port_maker(port));
        case 17:
            return put_text(buffer, length, port_cmd(port));
        case 24:
            return put_text(buffer, length, port_device_id(port));
        default: {
            // The status display texts: the words of the printer's status.
            char text[256];
            port_status_text(port_status(g_mib_printer), text, sizeof text);
            return put_text(buffer, length, text);
        }
    }
}

}  // namespace mib_handlers
