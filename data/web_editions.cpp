// The links and contact data of the editions' menu and home page.  All
// names, addresses and numbers are invented placeholders (".example"
// domains, the non-existent country code +00), as in ui_texts/editions.tsv;
// a product build replaces them with the edition owner's real data.
#include "web/menu_home.h"

const WebEditionData g_vyr_web = {
    "http://www.vyr.example/",
    {"http://www.vyr.example/en/downloads/", "http://www.vyr.example/jp/downloads/",
     "http://www.vyr.example/de/downloads/"},
    "+00 0000 000-100",
    "+00 0000 000-199",
    "+00 0000 000-150",
    "support@vyr.example",
    "www.vyr.example",
    {"http://www.vyr.example/guarantee/", "http://www.vyr.example/support/",
     "http://www.vyr.example/sales/"},
    "The source code of these components is available on request, on a data medium for the "
    "cost of making and sending it (EUR 10.00), for three years after the product was last "
    "shipped.  Please write to Vyr Example Devices Ltd., Open Source, 1 Example Road, 00000 "
    "Sampletown, Exampleland, or mail opensource@vyr.example.",
};

const TessaneRegion g_tessane_regions[2] = {
    {"Tessane Example Printers Europe GmbH", "99999 Demoville, Exampleland",
     "info@eu.tessane.example", "www.eu.tessane.example"},
    {"Tessane Example Printers America Inc.", "Sample City, XX 00000", "info@us.tessane.example",
     "www.us.tessane.example"},
};
