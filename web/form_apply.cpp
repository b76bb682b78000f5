// The form apply of cgibin/configure.
#include "web/form_apply.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/firmware_image.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/shutdown.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "web/form_check.h"
#include "web/page_table.h"
#include "web/request_checks.h"

namespace {

constexpr size_t COLLECT_SIZE = 128;  // a collected list or text: at most 127 characters
constexpr uint16_t IP_SET_BY_HTTP = 12;
constexpr size_t FORM_NAME_SIZE = 64;

const char* form_typed_value(const char* key, void* context);

// What the notification fields of one receiver collect between their begin
// and end fields.
struct ReceiverCollect {
    uint16_t trap_mask[2];
    uint16_t mail_mask[2];
    char trap_list[2][COLLECT_SIZE];
    char mail_list[2][COLLECT_SIZE];
};
ReceiverCollect g_receivers[PORT_MAX];

// The texts collected for the IPsec service and key-exchange templates.
char g_services[PARAM_ISERV_TEMPLATES][COLLECT_SIZE];
constexpr const char* IKE_LISTS[3] = {"_modes", "_encryption_algo_ph2", "_auth_algo_ph2"};
char g_ike_lists[PARAM_IKE_TEMPLATES][3][COLLECT_SIZE];

// Every form starts with nothing collected, so a field without its begin
// field starts from an empty text.
void collectors_reset() {
    memset(g_receivers, 0, sizeof g_receivers);
    memset(g_services, 0, sizeof g_services);
    memset(g_ike_lists, 0, sizeof g_ike_lists);
}

// Appends value (after a "," when text is not empty) or value and "," to a
// collected text when the whole piece fits; what does not fit is dropped.
void collect(char* text, const char* value, bool comma_after) {
    size_t used = strlen(text);
    const char* before = !comma_after && used > 0 ? "," : "";
    const char* after = comma_after ? "," : "";
    size_t b = strlen(before), v = strlen(value), a = strlen(after);
    if (used + b + v + a >= COLLECT_SIZE) return;
    char* p = text + used;
    memcpy(p, before, b);
    memcpy(p + b, value, v);
    memcpy(p + b + v, after, a);
    p[b + v + a] = 0;
}

// Whether a pair of the form being applied could not be stored, and
// whether any was: a form that stores nothing needs no restart.
bool g_store_failed;
bool g_stored_any;

// The secret fields the form sent back as "*****", which stands for the
// secret in force: each is kept, and the answer says so.
std::vector<std::string> g_kept;

// True while the pair being applied has a later pair of the same name in the
// form: that later pair decides the parameter, so this one is not stored.  A
// checkbox that stays on sends "off" and then "on"; storing both would add
// two pairs to the store at every save, and a store that fills up between
// them would keep the box off.
bool g_superseded = false;

// A form is applied whole or not at all: a first walk over its pairs only
// checks what each would store, and the second stores them only when the
// first refused none.
bool g_checking = false;

// A value the checking walk refused: the key it would have set and why.
struct Refusal {
    std::string key;
    std::string reason;
};
std::vector<Refusal> g_refusals;

// The query of the form being applied, for the checks that compare a value
// with the form's other values.
const char* g_form_query = nullptr;

void refuse(const char* key, const char* reason) {
    for (const Refusal& r : g_refusals)
        if (r.key == key) return;  // the first reason of a key is enough
    g_refusals.push_back({key, reason});
}

int store(const char* name, const char* value) {
    if (g_checking) {
        char reason[160];
        if (form_value_check(name, value, form_typed_value, nullptr, reason, sizeof reason) != 0)
            refuse(name, reason);
        return PARAMS_STORED;
    }
    int result = params_set(name, value, 0);
    if (result == PARAMS_STORE_FAILED) g_store_failed = true;
    if (result == PARAMS_STORED) g_stored_any = true;
    return result;
}

void set(const char* name, const char* value) {
    store(name, value);
}

// The answer to a form whose settings could not all be stored: an error page
// that says why, and no restart.
void page_not_stored(WebConnection* wc) {
    bool image =
        g_updater == 3 || g_flash_state == FLASH_RECEIVING || g_flash_state == FLASH_WRITING;
    page_503(wc, "Settings not stored",
             image ? "A firmware image is being received or written; the settings can be "
                     "stored once it has ended."
                   : "The settings file cannot be written.");
}

// Sets prefix + n + suffix.
void set_member(const char* prefix, int n, const char* suffix, const char* value) {
    char name[FORM_NAME_SIZE];
    snprintf(name, sizeof name, "%s%d%s", prefix, n, suffix);
    set(name, value);
}

// "nf" + receiver + family + 1 or 2, as the mask and list fields are named.
void set_receiver(int n, const char* family, int which, const char* value) {
    char name[FORM_NAME_SIZE];
    snprintf(name, sizeof name, "nf%d%s%d", n, family, which);
    set(name, value);
}

void set_receiver_sum(int n, const char* family, int which, uint16_t sum) {
    char number[8];
    snprintf(number, sizeof number, "%d", sum);
    set_receiver(n, family, which, number);
}

// prefix + one digit of 1..count: the digit, and the rest of the name in
// *suffix; 0 for any other name (a digit outside the family's range makes
// no family field).
int family_index(const char* name, const char* prefix, int count, const char** suffix) {
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0 || name[n] < '1' || name[n] > '0' + count) return 0;
    *suffix = name + n + 1;
    return name[n] - '0';
}

uint16_t add16(uint16_t sum, const char* value) {
    return static_cast<uint16_t>(sum + static_cast<uint16_t>(strtol(value, nullptr, 10)));
}

// The notification receiver fields; 1 when the pair was one of them.
int receiver_field(const char* name, const char* value) {
    const char* s;
    int n = family_index(name, "nf", PORT_MAX, &s);
    if (!n) return 0;
    ReceiverCollect& r = g_receivers[n - 1];
    if (strcmp(s, "_trap_mask_begin") == 0) {
        r.trap_mask[0] = r.trap_mask[1] = 0;
    } else if (strcmp(s, "_trap_mask1") == 0 || strcmp(s, "_trap_mask2") == 0) {
        r.trap_mask[s[10] - '1'] = add16(r.trap_mask[s[10] - '1'], value);
    } else if (strcmp(s, "_trap_mask_end") == 0) {
        set_receiver_sum(n, "_trap_mask", 1, r.trap_mask[0]);
        set_receiver_sum(n, "_trap_mask", 2, r.trap_mask[1]);
        r.trap_mask[0] = r.trap_mask[1] = 0;
    } else if (strcmp(s, "_mailing_begin") == 0) {
        r.mail_mask[0] = r.mail_mask[1] = 0;
    } else if (strcmp(s, "_mail_mask1") == 0 || strcmp(s, "_mail_mask2") == 0) {
        r.mail_mask[s[10] - '1'] = add16(r.mail_mask[s[10] - '1'], value);
    } else if (strcmp(s, "_mailing_end") == 0) {
        set_receiver_sum(n, "_mail_mask", 1, r.mail_mask[0]);
        set_receiver_sum(n, "_mail_mask", 2, r.mail_mask[1]);
        r.mail_mask[0] = r.mail_mask[1] = 0;
    } else {
        bool trap = strncmp(s, "_trap_list", 10) == 0;
        if (!trap && strncmp(s, "_mail_list", 10) != 0) return 0;
        char(*lists)[COLLECT_SIZE] = trap ? r.trap_list : r.mail_list;
        const char* family = trap ? "_trap_list" : "_mail_list";
        const char* rest = s + 10;
        if (strcmp(rest, "_begin") == 0) {
            lists[0][0] = lists[1][0] = '\0';
        } else if (strcmp(rest, "1") == 0 || strcmp(rest, "2") == 0) {
            collect(lists[rest[0] - '1'], value, true);
        } else if (strcmp(rest, "_end") == 0) {
            set_receiver(n, family, 1, lists[0]);
            set_receiver(n, family, 2, lists[1]);
            lists[0][0] = lists[1][0] = '\0';
        } else {
            return 0;
        }
    }
    return 1;
}

bool unnamed(const char* name) {
    return !name || !name[0];
}

// Every rule that uses template n of a kind no longer uses one and is off.
void rules_drop(uint16_t IpsecRule::*member, int n, const char* rule_suffix) {
    for (int k = 1; k <= PARAM_IPSEC_RULES; ++k) {
        if (g_params.ipsec_rule[k - 1].*member != n) continue;
        set_member("ipsec_rule", k, rule_suffix, "0");
        set_member("ipsec_rule", k, "_enabled", "off");
    }
}

// The IPsec template families; 1 when the pair needs nothing more.
int ipsec_field(const char* name, const char* value) {
    const char* s;
    int n;
    if ((n = family_index(name, "iaddr_tmpl", PARAM_IADDR_TEMPLATES, &s))) {
        if (strcmp(s, "_begin") == 0) return 1;
        if (strcmp(s, "_end") == 0) {
            if (unnamed(g_params.iaddr_tmpl[n - 1].name))
                for (const char* field : {"_ip_remote", "_ip6_local", "_ip6_remote"})
                    set_member("iaddr_tmpl", n, field, "");
            return 1;
        }
        if (strcmp(s, "_name") == 0 && !value[0])
            rules_drop(&IpsecRule::iaddr_tmpl, n, "_iaddr_tmpl");
        return 0;
    }
    if ((n = family_index(name, "iserv_tmpl", PARAM_ISERV_TEMPLATES, &s))) {
        char* text = g_services[n - 1];
        if (strcmp(s, "_begin") == 0) {
            text[0] = '\0';
            return 1;
        }
        if (strcmp(s, "_services") == 0) {
            collect(text, value, false);
            return 1;
        }
        if (strcmp(s, "_end") == 0) {
            set_member("iserv_tmpl", n, "_services",
                       unnamed(g_params.iserv_tmpl[n - 1].name) ? "" : text);
            text[0] = '\0';
            return 1;
        }
        if (strcmp(s, "_name") == 0 && !value[0])
            rules_drop(&IpsecRule::iserv_tmpl, n, "_iserv_tmpl");
        return 0;
    }
    if ((n = family_index(name, "ipsec_tmpl", PARAM_IPSEC_TEMPLATES, &s))) {
        if (strcmp(s, "_begin") == 0) return 1;
        if (strcmp(s, "_end") == 0) {
            if (unnamed(g_params.ipsec_tmpl[n - 1].name)) {
                set_member("ipsec_tmpl", n, "_certificate", "0");
                set_member("ipsec_tmpl", n, "_verify", "off");
                set_member("ipsec_tmpl", n, "_psk", "");
                set_member("ipsec_tmpl", n, "_key_exchange", "0");
            }
            return 1;
        }
        if (strcmp(s, "_name") == 0 && !value[0])
            rules_drop(&IpsecRule::ipsec_tmpl, n, "_ipsec_tmpl");
        return 0;
    }
    if ((n = family_index(name, "ipsec_key_exchange", PARAM_IKE_TEMPLATES, &s))) {
        char(*texts)[COLLECT_SIZE] = g_ike_lists[n - 1];
        if (strcmp(s, "_begin") == 0) {
            for (int i = 0; i < 3; ++i) texts[i][0] = '\0';
            return 1;
        }
        for (int i = 0; i < 3; ++i) {
            if (strcmp(s, IKE_LISTS[i]) == 0) {
                collect(texts[i], value, false);
                return 1;
            }
        }
        if (strcmp(s, "_end") == 0) {
            bool none = unnamed(g_params.ipsec_key_exchange[n - 1].name);
            for (int i = 0; i < 3; ++i) {
                set_member("ipsec_key_exchange", n, IKE_LISTS[i], none ? "" : texts[i]);
                texts[i][0] = '\0';
            }
            if (none) {
                static const char* const defaults[][2] = {{"_modes", "main"},
                                                          {"_dh_group", "0"},
                                                          {"_encryption_algo_ph1", "0"},
                                                          {"_hash_algo_ph1", "0"},
                                                          {"_lifetime_ph1", ""},
                                                          {"_encapsulation_mode", "0"},
                                                          {"_pfs_group", "1"},
                                                          {"_encryption_algo_ph2", "aes"},
                                                          {"_auth_algo_ph2", "hmac_sha1"},
                                                          {"_lifetime_ph2", ""},
                                                          {"_with_ah", "off"}};
                for (const auto& d : defaults) set_member("ipsec_key_exchange", n, d[0], d[1]);
            }
            return 1;
        }
        if (strcmp(s, "_name") == 0 && !value[0]) {
            for (int i = 1; i <= PARAM_IPSEC_TEMPLATES; ++i) {
                if (g_params.ipsec_tmpl[i - 1].key_exchange != n) continue;
                set_member("ipsec_tmpl", i, "_name", "");
                set_member("ipsec_tmpl", i, "_key_exchange", "0");
                set_member("ipsec_tmpl", i, "_psk", "");
                set_member("ipsec_tmpl", i, "_certificate", "0");
                set_member("ipsec_tmpl", i, "_verify", "off");
                rules_drop(&IpsecRule::ipsec_tmpl, i, "_ipsec_tmpl");
            }
        }
        return 0;
    }
    return 0;
}

const char* wep_key(int n) {
    const char* keys[4] = {g_params.wifi_wepkey1, g_params.wifi_wepkey2, g_params.wifi_wepkey3,
                           g_params.wifi_wepkey4};
    return keys[n - 1] ? keys[n - 1] : "";
}

// The stored LRS key, re-formatted for count bytes (at most the key's 32).
void lrs_key_reformat(int count) {
    uint8_t key[LRS_KEY_BYTES];
    quoted_hex_parse(g_params.lrs_key ? g_params.lrs_key : "", key);
    char text[4 * LRS_KEY_BYTES + 8];
    quoted_hex_format(key, count < LRS_KEY_BYTES ? count : LRS_KEY_BYTES, text, sizeof text);
    set("lrs_key", text);
}

// A secret field the form leaves as it is: empty (the field shows a
// placeholder, never the secret) or the masked display older pages sent back,
// which the answer names as kept.
bool secret_unchanged(const char* name, const char* value) {
    ParamKey k;
    if (param_resolve(name, &k) != 0 || !(k.row->flags & PF_SECRET)) return false;
    if (strcmp(value, PARAM_SECRET_MASK) == 0) {
        if (!g_checking && !g_superseded) g_kept.push_back(name);
        return true;
    }
    return !value[0];
}

// The administrator password is typed twice; a form that carries the second
// field must carry the same text in both.
void password_confirm_check(const char* name, const char* value) {
    if (!g_checking || strcmp(name, "passwd") != 0) return;
    const char* again = form_typed_value(PASSWORD_AGAIN, nullptr);
    if (again && strcmp(again, value) != 0) refuse(name, "differs from the password typed again");
}

// With the Delete box ticked the administrator password becomes empty; a
// password typed beside the tick is refused, as the two contradict.  False
// when the box is not ticked or the field is another.
bool password_deleted(const char* name, const char* value) {
    if (strcmp(name, "passwd") != 0) return false;
    const char* box = form_typed_value(PASSWORD_DELETE, nullptr);
    if (!box || strcmp(box, "on") != 0) return false;
    if (value[0]) {
        if (g_checking) refuse(name, "is typed while Delete is ticked");
        return true;
    }
    if (!g_superseded) store(name, "");
    return true;
}

// The general fields: the request's own state, then the parameter store.
void general_field(WebConnection* wc, const char* name, char* value, size_t value_size) {
    const char* s;
    int n;
    password_confirm_check(name, value);
    if (password_deleted(name, value) || secret_unchanged(name, value)) return;
    if (strcmp(name, "wvlan_keymod") == 0) wc->wep_key_mode = atoi(value);
    if (strcmp(name, "wvlan_keysize") == 0) wc->wep_key_size = atoi(value);
    if ((n = family_index(name, "wifi_wepkey", 4, &s)) && !s[0]) {
        if (value[0] == '*') {
            text_copy(value, value_size, wep_key(n));
        } else if (value_size <= 28 || !wep_key_check(wc, value)) {
            // Refused: the stored key stays as it is.
            if (g_checking)
                refuse(name,
                       "is not a WEP key of the kind chosen (5 or 13 characters, or 10 or 26 "
                       "hexadecimal digits)");
            return;
        }
    }
    if (strcmp(name, "language") == 0 && !g_checking) {
        // Only a known language: the code goes into the links of the pages.
        char code[3] = {value[0], value[0] ? value[1] : '\0', '\0'};
        if (lang_code_valid(code)) {
            text_copy(wc->language, sizeof wc->language, code);
            ui_task_lang_select(code);
        }
    }
    if (strncmp(name, "lrs_key", 7) == 0) {
        if (value[0] == '*') return;  // the masked display of the stored key
        uint8_t key[LRS_KEY_BYTES];
        quoted_hex_parse(value, key);
        quoted_hex_format(key, LRS_KEY_BYTES, value, value_size);
    }
    int result = g_superseded ? PARAMS_REFUSED : store(name, value);
    if (strncmp(name, "lrs_type", 8) == 0 && result == PARAMS_STORED)
        lrs_key_reformat(g_params.lrs_type);
    if (strcmp(name, "ip_addr") == 0 && g_params.ip_set_by != IP_SET_BY_HTTP)
        set("ip_set_by", "12");
}

// Whether the pair at the start of pair has a later pair of the same name
// (names as they stand, as the form apply uses them).
bool name_recurs(const char* pair) {
    size_t length = strcspn(pair, "=&");
    if (pair[length] != '=') return false;
    for (const char* q = strchr(pair + length, '&'); q; q = strchr(q + 1, '&')) {
        if (strncmp(q + 1, pair, length) == 0 && q[1 + length] == '=') return true;
    }
    return false;
}

// The last value the form being applied gives a name (names as they stand),
// decoded; null when it gives none.  Valid until the next call.
const char* form_typed_value(const char* key, void*) {
    static std::vector<char> name(FORM_NAME_SIZE), value;
    if (!g_form_query) return nullptr;
    value.resize(WEB_QUERY_SIZE);
    static std::string found;
    bool any = false;
    for (const char* p = g_form_query; *p;) {
        bool paired;
        p += form_pair_split(p, name.data(), name.size(), value.data(), value.size(), false,
                             &paired);
        if (!paired || strcmp(name.data(), key) != 0) continue;
        found = value.data();
        any = true;
    }
    return any ? found.c_str() : nullptr;
}

// --- The answer to a refused form --------------------------------------------------------------
// The form's page again, generated as usual and then given back what was
// typed: each text field and text area the form sent holds its typed
// value, each box its typed state, each select its typed choice, and each
// refused field is marked where it stands, with the list of refused fields
// above the form.

bool tag_is(const std::string& html, size_t at, const char* tag) {
    size_t n = strlen(tag);
    if (html.compare(at, 1, "<") != 0 || at + 1 + n > html.size()) return false;
    if (strncasecmp(html.c_str() + at + 1, tag, n) != 0) return false;
    char after = at + 1 + n < html.size() ? html[at + 1 + n] : '>';
    return after == ' ' || after == '>' || after == '\n';
}

// The end of the tag at `at` (the index after its ">"), quotes respected.
size_t tag_end(const std::string& html, size_t at) {
    char quote = 0;
    for (size_t i = at; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return html.size();
}

// An attribute of a tag: where its whole "name=value" text starts and ends,
// and its value (entity references left as they stand).  False when absent.
struct Attribute {
    size_t begin = 0, end = 0;
    std::string value;
};
bool tag_attribute(const std::string& tag, const char* want, Attribute* a) {
    size_t i = tag.find_first_of(" \n");
    while (i != std::string::npos && i < tag.size()) {
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\n')) ++i;
        size_t start = i;
        while (i < tag.size() && tag[i] != '=' && tag[i] != ' ' && tag[i] != '>' && tag[i] != '\n')
            ++i;
        std::string attribute = tag.substr(start, i - start);
        if (attribute.empty()) return false;
        std::string value;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                size_t close = tag.find(tag[i], i + 1);
                if (close == std::string::npos) return false;
                value = tag.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                size_t stop = tag.find_first_of(" >\n", i);
                if (stop == std::string::npos) stop = tag.size();
                value = tag.substr(i, stop - i);
                i = stop;
            }
        }
        if (strcasecmp(attribute.c_str(), want) == 0) {
            a->begin = start;
            a->end = i;
            a->value = value;
            return true;
        }
    }
    return false;
}

std::string escaped(const std::string& text) {
    std::vector<char> area(text.size() * 6 + 1);
    HtmlOut o;
    out_init(&o, area.data(), area.size());
    html_escape(&o, text.c_str());
    return std::string(o.buf, o.len);
}

// The tag with the attribute set to value (added when absent).
std::string with_attribute(std::string tag, const char* name, const std::string& value) {
    Attribute a;
    std::string text = std::string(name) + "=\"" + escaped(value) + "\"";
    if (tag_attribute(tag, name, &a)) return tag.replace(a.begin, a.end - a.begin, text);
    size_t close = tag.rfind('>');
    return tag.insert(close, " " + text);
}

// The tag without a flag attribute ("CHECKED", "SELECTED"), or with it.
std::string with_flag(std::string tag, const char* flag, bool on) {
    Attribute a;
    while (tag_attribute(tag, flag, &a)) tag.erase(a.begin, a.end - a.begin);
    size_t close = tag.rfind('>');
    while (close > 0 && tag[close - 1] == ' ') tag.erase(--close, 1);
    if (on) tag.insert(close, std::string(" ") + flag);
    return tag;
}

const Refusal* refusal_of(const std::string& name) {
    for (const Refusal& r : g_refusals)
        if (r.key == name) return &r;
    return nullptr;
}

// The label each field of a page shows, by the field's name, in the page's
// language (already HTML: written into a page as it stands).  The label is
// the text of the nearest cell before the field in its table row that holds
// a letter and that no field before took; in a table of rows of fields (the
// templates, the logical printers' names) it is the column's heading in the
// table's last row without fields, with the row's number.  A field with
// neither has none.
using Labels = std::map<std::string, std::string>;

// The text of a cell: blanks collapsed, none at the ends, no ":" at the end.
std::string cell_text(const std::string& raw) {
    std::string text;
    for (char c : raw) {
        bool blank = isspace(static_cast<unsigned char>(c));
        if (blank && (text.empty() || text.back() == ' ')) continue;
        text += blank ? ' ' : c;
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
    return text;
}

bool has_letter(const std::string& text) {
    for (char c : text)
        if (isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

Labels field_labels(const std::string& page) {
    struct Table {
        std::vector<std::string> heading;  // the last row without fields
        std::vector<std::string> cells;    // the open row's cells, the open one last
        bool fields = false;               // the open row holds a field
        std::string label;                 // the row's last label not yet taken
    };
    std::vector<Table> tables(1);  // the page outside any table is one too
    Labels labels;
    bool in_select = false;
    auto close_cell = [&](Table& t) {
        if (t.cells.empty()) return;
        std::string text = cell_text(t.cells.back());
        if (has_letter(text)) t.label = text;
        t.cells.back() = text;
    };
    auto end_row = [&](Table& t) {
        close_cell(t);
        int texts = 0;
        for (const std::string& c : t.cells) texts += !c.empty();
        if (!t.fields && texts >= 2) t.heading = t.cells;
        t.cells.clear();
        t.fields = false;
        t.label.clear();
    };
    for (size_t i = 0; i < page.size();) {
        Table& t = tables.back();
        if (page[i] != '<') {
            size_t next = page.find('<', i);
            if (next == std::string::npos) next = page.size();
            // Text in a table between its rows and cells is layout; outside
            // any table it is one cell.
            if (!in_select && t.cells.empty() && tables.size() == 1) t.cells.emplace_back();
            if (!in_select && !t.cells.empty()) t.cells.back().append(page, i, next - i);
            i = next;
            continue;
        }
        size_t end = tag_end(page, i);
        std::string tag = page.substr(i, end - i);
        Attribute name, type;
        bool field = (tag_is(page, i, "INPUT") || tag_is(page, i, "SELECT") ||
                      tag_is(page, i, "TEXTAREA")) &&
                     tag_attribute(tag, "NAME", &name);
        if (field && tag_is(page, i, "INPUT") && tag_attribute(tag, "TYPE", &type) &&
            (strcasecmp(type.value.c_str(), "hidden") == 0 ||
             strcasecmp(type.value.c_str(), "submit") == 0))
            field = false;
        if (tag_is(page, i, "TABLE")) {
            close_cell(t);
            tables.emplace_back();
        } else if (tag_is(page, i, "/TABLE")) {
            if (tables.size() > 1) tables.pop_back();
        } else if (tag_is(page, i, "TR") || tag_is(page, i, "/TR") || tag_is(page, i, "FORM")) {
            end_row(t);
        } else if (tag_is(page, i, "TD") || tag_is(page, i, "TH")) {
            close_cell(t);
            t.cells.emplace_back();
        } else if (tag_is(page, i, "/TD") || tag_is(page, i, "/TH")) {
            close_cell(t);
        } else if (tag_is(page, i, "BR")) {
            if (!t.cells.empty()) t.cells.back() += ' ';
        } else if (field) {
            close_cell(t);  // text before the field in its own cell counts too
            size_t column = t.cells.empty() ? 0 : t.cells.size() - 1;
            std::string label = t.label;
            if (label.empty() && column < t.heading.size() && has_letter(t.heading[column])) {
                label = t.heading[column];
                // Appended piece by piece: gcc 12 at -O3 takes " " + a string
                // for an overlapping copy (-Wrestrict).
                if (column > 0 && !t.cells[0].empty()) {
                    label += ' ';
                    label += cell_text(t.cells[0]);
                }
            }
            if (!label.empty()) labels.emplace(name.value, label);
            t.label.clear();
            t.fields = true;
            if (!t.cells.empty()) t.cells.back().clear();  // the field's own cell holds no label
        }
        if (tag_is(page, i, "SELECT")) in_select = true;
        if (tag_is(page, i, "/SELECT")) in_select = false;
        i = end;
    }
    return labels;
}

// How a refusal or a note names a field: its label on the page, else its key.
std::string field_named(const Labels& labels, const std::string& key) {
    auto it = labels.find(key);
    return it != labels.end() ? it->second : escaped(key);
}

std::string refusal_mark(const Refusal& r, const Labels& labels) {
    return "<B CLASS=\"refused\"><FONT COLOR=#C00000> " + field_named(labels, r.key) + " " +
           escaped(r.reason) + "</FONT></B>";
}

std::string refusal_list(const Labels& labels) {
    std::string list = "<DIV CLASS=\"refused\"><B><FONT COLOR=#C00000>" +
                       std::string(ui_text(TXT_PARAMETER_INVALID, 0, 0)) + "</FONT></B><UL>\n";
    for (const Refusal& r : g_refusals)
        list += "<LI>" + field_named(labels, r.key) + " " + escaped(r.reason) + "\n";
    return list + "</UL></DIV>\n";
}

// The page with the typed values, the marks and the list.
std::string form_given_back(const std::string& page) {
    const Labels labels = field_labels(page);
    std::string out;
    out.reserve(page.size() + 4096);
    bool listed = false;
    std::string select;  // the name of the open select with a typed choice
    std::string choice;
    for (size_t i = 0; i < page.size();) {
        if (page[i] != '<') {
            size_t next = page.find('<', i);
            if (next == std::string::npos) next = page.size();
            out.append(page, i, next - i);
            i = next;
            continue;
        }
        size_t end = tag_end(page, i);
        std::string tag = page.substr(i, end - i);
        std::string after;
        Attribute name, type, value;
        if (!listed && tag_is(page, i, "FORM")) {
            out += refusal_list(labels);
            listed = true;
        } else if (tag_is(page, i, "INPUT") && tag_attribute(tag, "NAME", &name)) {
            std::string kind = tag_attribute(tag, "TYPE", &type) ? type.value : "text";
            const char* typed = form_typed_value(name.value.c_str(), nullptr);
            // A secret typed into a text field (a WLAN key, the LRS key) is
            // never written into a page, as a password is not.
            ParamKey k;
            bool secret = param_resolve(name.value.c_str(), &k) == 0 && (k.row->flags & PF_SECRET);
            if (strcasecmp(kind.c_str(), "text") == 0 && typed && !secret) {
                tag = with_attribute(tag, "VALUE", typed);
            } else if (strcasecmp(kind.c_str(), "checkbox") == 0 && typed &&
                       tag_attribute(tag, "VALUE", &value) && value.value == "on") {
                tag = with_flag(tag, "CHECKED", strcmp(typed, "on") == 0);
            }
            const Refusal* r = refusal_of(name.value);
            if (r && strcasecmp(kind.c_str(), "hidden") != 0) after = refusal_mark(*r, labels);
        } else if (tag_is(page, i, "TEXTAREA") && tag_attribute(tag, "NAME", &name)) {
            // Its text runs to its end tag: the typed text in its place.
            const char* typed = form_typed_value(name.value.c_str(), nullptr);
            size_t close = end;
            while (close < page.size() && !tag_is(page, close, "/TEXTAREA")) ++close;
            if (typed && close < page.size()) {
                out += tag + escaped(typed);
                i = close;
                continue;
            }
        } else if (tag_is(page, i, "SELECT") && tag_attribute(tag, "NAME", &name)) {
            const char* typed = form_typed_value(name.value.c_str(), nullptr);
            select = typed ? name.value : "";
            choice = typed ? typed : "";
            const Refusal* r = refusal_of(name.value);
            if (r) after = refusal_mark(*r, labels);
        } else if (tag_is(page, i, "/SELECT")) {
            select.clear();
        } else if (!select.empty() && tag_is(page, i, "OPTION")) {
            // An option without a value sends its text.
            std::string option_value;
            if (tag_attribute(tag, "VALUE", &value)) {
                option_value = value.value;
            } else {
                size_t stop = page.find('<', end);
                option_value =
                    page.substr(end, (stop == std::string::npos ? page.size() : stop) - end);
                while (!option_value.empty() &&
                       isspace(static_cast<unsigned char>(option_value.back())))
                    option_value.pop_back();
            }
            tag = with_flag(tag, "SELECTED", option_value == escaped(choice));
        }
        out += tag;
        out += after;
        i = end;
    }
    if (!listed) out += refusal_list(labels);
    return out;
}

// Whether a page is a form's own page that can be shown again.
bool form_page_shown(int page) {
    return page != PAGE_CONFIGURE && page != PAGE_NONE && page_name(page)[0];
}

// A page generated into an area of its own, so that nothing of it leaves
// before the caller has looked at it.
std::string page_generated(WebConnection* wc, int page) {
    std::vector<char> area(WEB_OUTPUT_SIZE);
    HtmlOut kept = wc->out;
    const int target = wc->target;
    out_init(&wc->out, area.data(), area.size());
    wc->target = page;
    page_dispatch(wc, page);
    std::string text(wc->out.buf, wc->out.len);
    wc->out = kept;
    wc->target = target;
    return text;
}

// The answer to a form with refused values: nothing of it was stored.
void page_refused(WebConnection* wc, int form_page) {
    wc->post_action = POST_ACTION_NONE;
    if (!form_page_shown(form_page)) {
        page_head(wc, PAGE_NONE, nullptr, 0);
        out_puts(&wc->out, refusal_list(Labels{}).c_str());
        page_end(wc);
        return;
    }
    std::string page = page_generated(wc, form_page);
    wc->target = form_page;
    std::string answer = form_given_back(page);
    out_put(&wc->out, answer.data(), answer.size());
}

// The answer to a form that was taken: the restart when it stored anything,
// else that nothing changed; then each secret it kept, named by its label
// on the form's page.
void page_taken(WebConnection* wc, int show, int form_page, bool restart) {
    Labels labels;
    if (!g_kept.empty() && form_page_shown(form_page))
        labels = field_labels(page_generated(wc, form_page));
    const char* heading =
        ui_text(restart ? TXT_PRINT_SERVER_IS_RESTARTING : TXT_NOTHING_TO_BE_CHANGED, 0, 0);
    page_head(wc, show, nullptr, 0, heading);
    out_printf(&wc->out, "<H1>%s</H1>\n", heading);
    for (const std::string& key : g_kept) {
        out_puts(&wc->out, "<P>");
        out_printf(&wc->out, ui_text(TXT_SECRET_KEPT, 0, 0), field_named(labels, key).c_str());
        out_puts(&wc->out, "</P>\n");
    }
    page_end(wc);
}

}  // namespace

int apply_form_field(WebConnection* wc, const char* query, char* name, size_t name_size,
                     char* value, size_t value_size) {
    bool paired;
    int consumed = form_pair_split(query, name, name_size, value, value_size, false, &paired);
    if (!paired) return consumed;  // no "=": skipped

    if (strncmp(name, "lsr_reset", 9) == 0) {
        set("lrs_key", "");
        set("lrs_type", "16");
        set("lrs_install_key", "on");
        set("lrs_change_key", "on");
        return consumed;
    }
    if (receiver_field(name, value) || ipsec_field(name, value)) return consumed;
    general_field(wc, name, value, value_size);
    return consumed;
}

void get_cgibin_configure(WebConnection* wc) {
    // A form that a page elsewhere makes the browser send is not applied.
    if (!request_same_origin(wc)) {
        // A form body was read as the query; any other is dropped unread.
        if (wc->method == HTTP_POST && wc->content_type == TOK_MULTIPART)
            http_body_drain(wc, web_drain_timeout());
        page_403(wc, "Requests from other sites are not accepted");
        return;
    }
    if (wc->query_overflow) {
        page_400(wc);
        return;
    }
    if (!wc->query[0]) {
        page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_INVALID_PASSWORD, 0, 0));
        out_printf(&wc->out, "<H1>%s</H1>\n", ui_text(TXT_INVALID_PASSWORD, 0, 0));
        page_end(wc);
        return;
    }
    // A form is applied only when posted: a link or an image elsewhere
    // makes the browser send a GET.
    if (wc->method != HTTP_POST) {
        page_405(wc);
        return;
    }
    const bool acts = request_may_act(wc);
    int action = SHUTDOWN_RESTART;
    int show = PAGE_NONE, next = PAGE_NONE, form_page = PAGE_NONE;
    std::vector<char> name(FORM_NAME_SIZE), value(WEB_QUERY_SIZE);
    // The first walk checks every value, the second stores them; a HEAD
    // only reads the pages named.
    const int wep_key_mode = wc->wep_key_mode, wep_key_size = wc->wep_key_size;
    g_form_query = wc->query;
    g_refusals.clear();
    for (int walk = acts ? 0 : 1; walk < 2; ++walk) {
        g_checking = walk == 0;
        collectors_reset();
        g_store_failed = false;
        g_stored_any = false;
        g_kept.clear();
        wc->wep_key_mode = wep_key_mode;
        wc->wep_key_size = wep_key_size;
        action = SHUTDOWN_RESTART;
        show = next = form_page = PAGE_NONE;
        for (const char* p = wc->query; *p;) {
            if (acts) {
                g_superseded = name_recurs(p);
                p += apply_form_field(wc, p, name.data(), name.size(), value.data(), value.size());
                g_superseded = false;
            } else {
                bool paired;
                p += form_pair_split(p, name.data(), name.size(), value.data(), value.size(), false,
                                     &paired);
            }
            long number = strtol(value.data(), nullptr, 10);
            int page = number >= 0 && number < PAGE_COUNT ? static_cast<int>(number) : PAGE_NONE;
            if (strcmp(name.data(), "page") == 0) show = page;
            if (strcmp(name.data(), "next") == 0) next = page;
            if (strcmp(name.data(), FORM_PAGE) == 0) form_page = page;
            if (strcmp(name.data(), "S_K_P") == 0) action = POST_ACTION_NONE;
            if (strcmp(name.data(), "S_S_P") == 0) {
                action = POST_ACTION_NONE;
                show = next;
            }
        }
        if (g_checking && !g_refusals.empty()) break;
    }
    g_checking = false;
    collectors_reset();
    if (!g_refusals.empty()) {
        // The form's own page: the one it names, or the page it shows after saving.
        if (form_page == PAGE_NONE) form_page = show;
        page_refused(wc, form_page);
        g_refusals.clear();
        g_form_query = nullptr;
        return;
    }
    g_form_query = nullptr;
    if (g_store_failed) {
        page_not_stored(wc);
        return;
    }
    if (action != SHUTDOWN_RESTART) {
        if (acts) wc->post_action = action;
        g_kept.clear();
        // The form apply never shows itself again: that would apply the
        // same query once more, and again.
        if (!form_page_shown(show)) {
            page_404(wc);
            return;
        }
        wc->target = show;
        page_dispatch(wc, show);
        return;
    }
    // A form that stored nothing needs no restart, unless settings stored
    // before it (a Save that shows the page again, SNMP, a parameter file)
    // still wait for one to become live.
    const bool restart = acts && (g_stored_any || params_stored_since_start());
    if (restart) wc->post_action = SHUTDOWN_RESTART;
    page_taken(wc, show, form_page != PAGE_NONE ? form_page : show, restart);
    g_kept.clear();
}

bool wep_key_check(const WebConnection* wc, char* value) {
    size_t n = strlen(value);
    bool ok = false;
    switch (wc->wep_key_mode) {
        case 1:
        case 3:
            ok = n == (wc->wep_key_mode == 1 ? 5u : 13u);
            for (size_t i = 0; ok && i < n; ++i) ok = static_cast<unsigned char>(value[i]) < 128;
            break;
        case 2:
        case 4:
            ok = n == (wc->wep_key_mode == 2 ? 10u : 26u);
            for (size_t i = 0; ok && i < n; ++i) ok = hex_value(value[i]) >= 0;
            if (ok) {
                memmove(value + 2, value, n + 1);
                value[0] = '0';
                value[1] = 'x';
            }
            break;
        default:
            break;
    }
    return ok;
}

int quoted_hex_parse(const char* text, uint8_t out[LRS_KEY_BYTES]) {
    memset(out, 0, LRS_KEY_BYTES);
    int n = 0;
    const char* p = text;
    while (*p && n < LRS_KEY_BYTES) {
        if (*p == '"') {
            for (++p; *p && *p != '"' && n < LRS_KEY_BYTES; ++p)
                out[n++] = static_cast<uint8_t>(*p);
            if (*p == '"') ++p;
            continue;
        }
        int high = hex_value(*p);
        if (high < 0) {
            ++p;  // blanks, "/", ","
            continue;
        }
        int low = hex_value(p[1]);
        if (low >= 0) {
            out[n++] = static_cast<uint8_t>(high << 4 | low);
            p += 2;
        } else {
            out[n++] = static_cast<uint8_t>(high);
            ++p;
        }
    }
    return n;
}

int quoted_hex_format(const uint8_t* bytes, int count, char* out, size_t size) {
    HtmlOut o;
    out_init(&o, out, size);
    for (int i = 0; i < count;) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '"') {
            out_put(&o, "\"", 1);
            for (; i < count && bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '"'; ++i)
                out_put(&o, reinterpret_cast<const char*>(bytes + i), 1);
            out_put(&o, "\",", 2);
        } else {
            out_printf(&o, "/%x,", bytes[i++]);
        }
    }
    if (o.len > 0 && out[o.len - 1] == ',') out[--o.len] = '\0';
    return static_cast<int>(o.len);
}
