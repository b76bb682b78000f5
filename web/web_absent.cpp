// Stand-ins for the web interface's parts that are not built yet.
#include "web/web_absent.h"

#include "core/absent_log.h"

void relink_root_certificate() {
    ABSENT_NOTE("the certificate pages", "the root certificate is not relinked");
}
