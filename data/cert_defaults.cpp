// The subject of the device's first certificate, made at the first start:
// the maker's own data.  These are invented placeholders; a product build
// puts in the maker's real country, state, town, company and mail address.
#include "core/cert_gen.h"

const CertDefaults g_cert_defaults = {
    "XX",                        // country: two letters
    "Example State",             // state
    "Sampletown",                // town
    "Vyr Example Devices Ltd.",  // organisation
    "support@vyr.example",       // mail address
};
