// Printer trap PDUs from a printer's trap channel through printer_trap_to_mail
// with both receivers and both trap destinations on (the forwarded traps go
// to the loopback), and with the alert and counter caches live across
// inputs: every mail's subject stays within its part of the buffer and holds
// no line break, and every cached text stays within the caches' rows.
#include <cstring>

#include "core/param_record.h"
#include "core/param_table.h"
#include "services/notify.h"
#include "snmp/printer_traps.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

int check_mail(MailSession*, const char*, BufDesc subject, BufDesc body, const char*) {
    FUZZ_CHECK(subject.length >= 0 && subject.length < NOTIFY_SUBJECT_MAX);
    FUZZ_CHECK(!memchr(subject.data, '\r', static_cast<size_t>(subject.length)));
    FUZZ_CHECK(!memchr(subject.data, '\n', static_cast<size_t>(subject.length)));
    FUZZ_CHECK(body.length >= 0 && body.length < NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        params_defaults_load();
        ParamRecord& p = g_params;
        p.nf_mail_pr1 = p.nf_mail_pr2 = 1;
        p.nf_mail_addr1 = "one@example.org";
        p.nf_mail_addr2 = "two@example.org";
        p.nf_trap_pr1 = p.nf_trap_pr2 = 1;
        p.nf_trap_ip1.name = "127.0.0.1";
        p.nf_trap_ip2.name = "127.0.0.1";
        PortNotify& nf = p.nf[0];
        nf.mail_list1 = nf.trap_list1 = "1,2,3,5,7,63";
        nf.mail_list2 = nf.trap_list2 = "4,6,64,100";
        nf.mAccPCnt1 = nf.mAccPCnt2 = 1;
        nf.mAccPCntIdx1 = 1;
        nf.mAccPCntIdx2 = 3;
        nf.mAccPCntCnt1 = 1;
        notify_use_mailer(check_mail);
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    int r = printer_trap_to_mail(0, data, static_cast<int>(size));
    FUZZ_CHECK(r == 0 || r == 1);
    return 0;
}
