// Whole parameter files: checked whole, then stored.
#include "core/param_file.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/param_store.h"
#include "core/param_table.h"

namespace {

ParamValueCheck s_value_check = nullptr;

// The value the file gives a key (its last), null when it gives none.
const char* file_value(const char* key, void* context) {
    const auto* lines = static_cast<const std::vector<ParamFileLine>*>(context);
    const char* found = nullptr;
    for (const ParamFileLine& l : *lines)
        if (l.refused.empty() && l.key == key) found = l.value.c_str();
    return found;
}

// Why the store refuses text for a row whose value check (if any) took it.
std::string store_reason(const ParamDescriptor* row, const std::string& text) {
    char reason[96];
    const long long length = static_cast<long long>(text.size());
    const bool number = row->type == PT_U16 || row->type == PT_S32 || row->type == PT_HEX32;
    if (number)
        snprintf(reason, sizeof reason, "is not a number from %lld to %lld",
                 static_cast<long long>(row->min), static_cast<long long>(row->max));
    else if (row->type == PT_IPV4)
        snprintf(reason, sizeof reason, "is not an IPv4 address");
    else if (row->type != PT_MAC && length > row->max)
        snprintf(reason, sizeof reason, "is longer than %lld characters",
                 static_cast<long long>(row->max));
    else if (row->type != PT_MAC && length < row->min)
        snprintf(reason, sizeof reason, "is shorter than %lld characters",
                 static_cast<long long>(row->min));
    else
        snprintf(reason, sizeof reason, "is not a valid value");
    return reason;
}

// The reasons of check_lines, and whether the store could not be opened.
std::vector<std::string> check_lines(const std::vector<ParamFileLine>& lines, bool* failed) {
    std::vector<std::string> reasons;
    *failed = false;
    for (const ParamFileLine& l : lines) {
        std::string reason;
        ParamKey k;
        if (!l.refused.empty()) {
            reason = l.refused;
        } else if (l.key.find('\0') != std::string::npos || param_resolve(l.key.c_str(), &k) != 0 ||
                   k.row->type == PT_SECTION || k.row->type == PT_SECTION_FIRST) {
            reason = "is not a setting of this device";
        } else if (l.value.find('\0') != std::string::npos) {
            reason = "holds a NUL character";
        } else if (!((k.row->flags & PF_SECRET) && l.value == PARAM_SECRET_MASK)) {
            // The value check sees the signature as it will be stored, its
            // line breaks unescaped; the store unescapes it itself.
            const std::string text = strcmp(k.row->name, "nf_smtp_sign") == 0
                                         ? params_unescape_signature(l.value.c_str())
                                         : l.value;
            char why[160] = "";
            auto* context = const_cast<std::vector<ParamFileLine>*>(&lines);
            if (s_value_check && s_value_check(l.key.c_str(), text.c_str(), file_value, context,
                                               why, sizeof why) != 0) {
                reason = *why ? why : "is not a valid value";
            } else {
                int r = params_check(l.key.c_str(), l.value.c_str(), 0);
                if (r == PARAMS_REFUSED) reason = store_reason(k.row, text);
                if (r == PARAMS_STORE_FAILED) *failed = true;
            }
        }
        reasons.push_back(reason);
    }
    return reasons;
}

// A key as a reply shows it: printable ASCII, at most 64 characters.
std::string printable_key(const std::string& key) {
    std::string out;
    for (char c : key.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7f ? c : '?';
    }
    if (key.size() > 64) out += "...";
    return out;
}

// "label: a, b, c" in lines of at most width characters where the keys allow.
void key_list(std::vector<std::string>* out, const char* label,
              const std::vector<std::string>& keys, size_t width) {
    if (keys.empty()) return;
    std::string line = std::string(label) + ":";
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string word = printable_key(keys[i]) + (i + 1 < keys.size() ? "," : "");
        if (line.size() + 1 + word.size() > width && line.size() > 4) {
            out->push_back(line);
            line = "   ";
        }
        line += " " + word;
    }
    out->push_back(line);
}

}  // namespace

void params_on_value_check(ParamValueCheck check) {
    s_value_check = check;
}

std::vector<std::string> params_file_check(const std::vector<ParamFileLine>& lines) {
    bool failed;
    return check_lines(lines, &failed);
}

ParamFileResult params_file_store(const std::vector<ParamFileLine>& lines, const char* set_by) {
    ParamFileResult result;
    std::vector<std::string> reasons = check_lines(lines, &result.failed);
    for (size_t i = 0; i < lines.size(); ++i)
        if (!reasons[i].empty())
            result.refused.push_back({lines[i].line, lines[i].key, reasons[i]});
    if (!result.refused.empty() || result.failed) return result;
    // A key the file gives more than once takes its last value: only that
    // line is stored and listed, so that a value that ends up as the one in
    // force is unchanged (and asks for no restart).
    std::vector<const ParamFileLine*> last;
    for (size_t i = 0; i < lines.size(); ++i) {
        ParamKey k;
        if (param_resolve(lines[i].key.c_str(), &k) != 0) continue;  // checked: never
        bool later = false;
        for (size_t j = i + 1; j < lines.size() && !later; ++j) {
            ParamKey other;
            later = param_resolve(lines[j].key.c_str(), &other) == 0 && other.row == k.row &&
                    other.instance == k.instance;
        }
        if (!later) last.push_back(&lines[i]);
    }
    // Room for the whole file first: a store that fills up half-way would
    // keep the lines before.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ParamFileLine* l : last) pairs.emplace_back(l->key, l->value);
    int room = params_fit(pairs, set_by);
    if (room != PARAMS_STORED) {
        result.failed = true;
        result.full = room == PARAMS_REFUSED;
        return result;
    }
    for (const ParamFileLine* line : last) {
        const ParamFileLine& l = *line;
        int r = params_set(l.key.c_str(), l.value.c_str(), 0);
        if (r == PARAMS_STORED) {
            result.stored.push_back(l.key);
            ParamKey k;
            if (set_by && param_resolve(l.key.c_str(), &k) == 0 &&
                strcmp(k.row->name, "ip_addr") == 0)
                params_set("ip_set_by", set_by, 0);
        } else if (r == PARAMS_UNCHANGED) {
            result.unchanged.push_back(l.key);
        } else if (r == PARAMS_STORE_FAILED) {
            result.failed = true;
            break;
        } else {  // the checks took it; the store did not
            result.refused.push_back({l.line, l.key, "was not taken"});
        }
    }
    return result;
}

std::string params_file_over_reason() {
    return "goes on past the " + std::to_string(PARAMS_FILE_MAX) +
           " bytes a parameter file may hold";
}

std::string params_file_refusal_text(const ParamFileRefusal& refusal) {
    std::string text = "Line " + std::to_string(refusal.line) + ": ";
    if (!refusal.key.empty()) text += refusal.key + " ";
    return text + refusal.reason;
}

std::vector<std::string> params_file_report(const ParamFileResult& result, size_t width) {
    std::vector<std::string> out;
    if (result.full)
        out.push_back("The settings could not be stored: together they do not fit in the store.");
    else if (result.failed)
        out.push_back("The settings could not be stored.");
    if (!result.refused.empty()) {
        out.push_back(result.stored.empty() ? "Nothing was stored. Refused lines:"
                                            : "Refused lines:");
        for (const ParamFileRefusal& r : result.refused)
            out.push_back(params_file_refusal_text({r.line, printable_key(r.key), r.reason}));
    }
    key_list(&out, "Stored", result.stored, width);
    key_list(&out, "Unchanged", result.unchanged, width);
    return out;
}
