#include "core/poll.h"

void service_task_released(ServiceEntry* service) {
    if (service && service->active > 0) --service->active;
}
