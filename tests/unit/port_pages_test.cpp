// The "Printer status information" block: its rows for each kind of port,
// printer texts that cannot reach the markup, and the bound of the buffer.
#include <string>

#include "core/param_record.h"
#include "port_test_port.h"
#include "ports/logical_printer.h"
#include "services/status_blocks.h"

namespace {

// Two ports back the page: port 0 is a USB test port with a printer attached, and port 1 is a
// parallel port whose scripted printer never answers.
class PortPages : public PortFixture {
  protected:
    TestPort usb{0, 0, PORT_TYPE_USB};
    TestPort lpt{0, 1, PORT_TYPE_PARALLEL};
    void SetUp() override {
        PortFixture::SetUp();
        usb.ids = {"MFG:ACME;MDL:Laser 9;"};
        usb.status_text = "Online";
        // With printer false, is_connected answers 0, so the page lists port 1 as disconnected.
        lpt.printer = false;
        // Port 0 gets both a physical and a top entry, while port 1 gets only a physical one.
        g_port_physical[0] = g_port_top[0] = &usb;
        g_port_physical[1] = &lpt;
        g_port_count = 2;
        // Start copies ids[0] into device_id and scans it, so the IDs must be set before this
        // call.
        usb.start(nullptr);
    }
    // Fills the buffer with 0x7f so that a missing terminator shows, then checks that the returned
    // length n is below size and that buf[n] is the terminator. For example, size 1 must give n 0
    // and buf[0] '\0'.
    std::string page(size_t size = 16384) {
        std::string buf(size, '\x7f');
        int n = port_status_page(buf.data(), size);
        EXPECT_LT(static_cast<size_t>(n), size);
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
        return buf.substr(0, static_cast<size_t>(n));
    }
};

// Each fragment is only searched for, so the order of the rows is not checked.
TEST_F(PortPages, BlockShowsEveryPortWithItsSettings) {
    std::string p = page();
    for (const char* part : {
             "<HR><H3>Printer status information </H3>\n<TABLE BORDER=\"0\" CELLPADDING=\"2\">"
             "<tbody valign=\"top\">\n<TR><TH WIDTH=180><TH WIDTH=520></TR>",
             "<TR><TH ALIGN=LEFT>USB1\n<TR><TD>Device id:<TD>\nMFG:ACME;\n<TR><TD><TD>MDL:Laser 9;"
             "\n<TR><TD><TD>\n<TR><TD>Device status:<TD>Online\n<TR><TD>Device state:<TD>connected"
             "<TR><TD>Parameters:<TD>\n<table border=\"0\" cellpadding=\"0\"><tbody valign=top>\n",
             "<tr><td>pp1_1284_4</td><td>off</td></tr>\n<tr><td>pp1_port_mode</td><td>"
             "Bidirectional</td></tr>\n</tbody></TABLE>\n<TR><TD>Sp mode(0):<TD>ASCII (0)\n",
             "<TR><TH ALIGN=LEFT>LPT2\n",
             "<TR><TD>Device state:<TD>disconnected\n",
             "<tr><td>pp2_pjl</td><td>off</td></tr>\n<tr><td>pp2_ecp</td><td>off</td></tr>\n"
             "<tr><td>pp2_rev_imm</td><td>off</td></tr>\n<tr><td>pp2_compat_poll</td><td>10</td></"
             "tr>\n"
             "<tr><td>pp2_strobe</td><td>1640</td></tr>\n<tr><td>pp2_sethold</td><td>2400</td></"
             "tr>\n",
             "<tr><td>pp2_critical_error</td><td>0000c301</td></tr>\n",
         }) {
        EXPECT_NE(p.find(part), std::string::npos) << part << "\n--- in ---\n" << p;
    }
    // The 17 bytes are "</tbody></TABLE>\n", the close of the last port's parameter table.
    EXPECT_EQ(p.substr(p.size() - 17), "</tbody></TABLE>\n");
    EXPECT_EQ(p.find("EnpcStatus"), std::string::npos);
}

TEST_F(PortPages, PrinterTextsCannotAddMarkup) {
    // Written straight into device_id after start, so the page shows this text rather than the
    // scanned ID.
    snprintf(usb.device_id, sizeof usb.device_id, "MFG:<script>alert(1)</script>;MDL:\"x\"&y\r\n;");
    usb.status_text = "<b>jam</b>";
    std::string p = page();
    EXPECT_EQ(p.find("<script>"), std::string::npos);
    EXPECT_EQ(p.find("<b>"), std::string::npos);
    // The characters <, >, " and & become entities and CR LF becomes two dots. The row breaks
    // after each ';'.
    EXPECT_NE(
        p.find(
            "MFG:&lt;script&gt;alert(1)&lt;/script&gt;;\n<TR><TD><TD>MDL:&quot;x&quot;&amp;y..;"),
        std::string::npos);
    EXPECT_NE(p.find("&lt;b&gt;jam&lt;/b&gt;"), std::string::npos);
}

TEST_F(PortPages, ParallelStatusTableGoesInAsMarkup) {
    // The parallel port's status text is its own table of numbers and fixed
    // names; the same text from another port is escaped.
    const char* table = "<table><tr><td>PPRSTATUS<td>D8<td>(S----)</table>";
    lpt.status_text = table;
    usb.status_text = table;
    std::string p = page();
    EXPECT_NE(p.find(std::string("<TR><TD>Device status:<TD>") + table), std::string::npos) << p;
    EXPECT_NE(p.find("<TR><TD>Device status:<TD>&lt;table&gt;"), std::string::npos) << p;
}

TEST_F(PortPages, EpsonStatusAnswerIsShownByteForByte) {
    // Stop and start again so the new ID is scanned: this is the second start, and with one entry
    // in ids the last entry is used.
    usb.ids = {"MFG:EPSON;CMD:ESCPL2,BDC;"};
    usb.stop();
    usb.start(nullptr);
    // The length of 20 is given so the literal's terminator is left out. CR LF shows as [0d][0a],
    // 0x90 as [90], and '<' is escaped.
    usb.epson_answer = std::string("@BDC ST2\r\nST:01;<x>\x90", 20);
    std::string p = page();
    EXPECT_NE(p.find("<TR><TD>EnpcStatus:<TD>@BDC ST2[0d][0a]ST:01;\n<TR><TD><TD>&lt;x&gt;[90]\n"),
              std::string::npos)
        << p;
    // An empty answer makes the test port refuse the request.
    usb.epson_answer.clear();
    EXPECT_NE(page().find("<TR><TD>EnpcStatus:<TD>not accessible<TR>\n"), std::string::npos);
}

TEST_F(PortPages, BlockEndsWhereTheBufferDoes) {
    // A device ID full of characters that grow when escaped.
    std::string id(PORT_DEVICE_ID_SIZE - 1, '<');
    // Fills device_id to its last byte, and each '<' grows to the four bytes of "&lt;".
    snprintf(usb.device_id, sizeof usb.device_id, "%s", id.c_str());
    std::string full = page(65536);
    ASSERT_GT(full.size(), 4 * id.size());
    // A size of 1 leaves room only for the terminator. A size of full.size() drops one byte for
    // the terminator, and full.size() + 1 holds the whole block.
    for (size_t size : {size_t{1}, size_t{2}, size_t{37}, size_t{500}, size_t{2049}, full.size(),
                        full.size() + 1}) {
        SCOPED_TRACE(size);
        std::string part = page(size);
        EXPECT_LE(part.size(), size - 1);
        // Each cut page must be a prefix of the full one.
        EXPECT_EQ(full.compare(0, part.size(), part), 0);
    }
    char none = 'x';
    // A size of 0 writes nothing, not even a terminator.
    EXPECT_EQ(port_status_page(&none, 0), 0);
    EXPECT_EQ(none, 'x');
}

// --- The service page ------------------------------------------------------------

struct RowSnapshot {
    uint8_t prt_port, crlf, hexdump, ascii_ps, datamax, escpage_frame;
    const char* search;
    // The search pointer is compared by address, not by its text.
    bool operator==(const RowSnapshot&) const = default;
};
RowSnapshot snapshot(const LogicalPrinter& r) {
    return {r.prt_port, r.crlf, r.hexdump, r.ascii_ps, r.datamax, r.escpage_frame, r.search};
}

TEST_F(PortPages, ServicePageRunsWithAPrivateCopyOfTheRow) {
    // Row 0 prints hex dumps on port 1; a job runs through it while the
    // service page prints through the same row on port 0.
    TestPort other{1, 1, PORT_TYPE_USB};
    other.ids = {"MFG:B;"};
    other.start(nullptr);
    g_port_physical[1] = g_port_top[1] = &other;
    g_params.lp[0].prt_port = 1;
    g_params.lp[0].hexdump = 1;
    g_params.lp[0].crlf = 0;
    const RowSnapshot before = snapshot(g_params.lp[0]);
    // Port 0 now takes nothing, so the page task blocks while it still owns port 0.
    usb.refuse = true;  // the page waits at its printer
    int page = in_task([] { EXPECT_EQ(status_page_print(0), 1); }, "page");
    run_ready();
    ASSERT_EQ(g_port_state[0].owner, page);
    // The row stays unchanged while the page runs, because the page works on its own copy.
    EXPECT_EQ(snapshot(g_params.lp[0]), before);
    in_task([] {
        ASSERT_EQ(lp_job_open(0, 0, -1), 0);
        EXPECT_EQ(lp_print_buffer(0, "AB\n", 3), 1);
        lp_job_close(0, 0);
    });
    run_ready();
    // "41 42 0a" is the hex dump of "AB\n" that row 0 sends to port 1.
    EXPECT_NE(other.received.find("41 42 0a"), std::string::npos) << other.received;
    usb.refuse = false;
    // Wakes the blocked page task once port 0 takes data again.
    task_post(page, EV_WRITE_SPACE);
    run_ready();
    EXPECT_EQ(g_port_state[0].owner, -1);
    EXPECT_EQ(snapshot(g_params.lp[0]), before);
    // The page: the settings with CR LF line ends, then a form feed.
    const std::string& r = usb.received;
    EXPECT_NE(r.find(" = "), std::string::npos);
    EXPECT_NE(r.find("\r\n"), std::string::npos);
    // The first '\n' must be the one that follows the first CR.
    EXPECT_EQ(r.find("\n", 0), r.find("\r\n") + 1);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), '\x0c');
    EXPECT_EQ(r.find("41 42"), std::string::npos);
}

TEST_F(PortPages, ServicePageNeedsAnAttachedPrinter) {
    usb.stop();
    // Starts at -1 so that a task that never ran fails the check.
    int result = -1;
    in_task([&] { result = status_page_print(0); });
    run_ready();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(usb.received, "");
}

}  // namespace
