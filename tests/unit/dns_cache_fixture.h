// The resolver with no server to ask (no primary, no secondary, no
// gateway): only its cache answers, and each test starts and ends with the
// cache empty.
#pragma once

#include "core/param_record.h"
#include "net/dns.h"

namespace dns_cache_fixture {

inline void clear_cache() {
    for (DnsCacheEntry& e : g_dns_cache) e = DnsCacheEntry{};
}

inline void cache_only() {
    g_params.dns = 1;
    g_params.dns_primary = g_params.dns_secondary = g_params.ip_gate = 0;
    clear_cache();
}

}  // namespace dns_cache_fixture
