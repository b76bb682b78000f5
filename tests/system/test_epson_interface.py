"""A board built as an Epson interface card, end to end: the simulated card
driver and its printer (board/sim/epsb_sim.h) in the three modes the card
can find (IEEE 1284.4, plain, emulation).  nc in the client namespace prints
raw, snmpget and snmpwalk reach the printer's MIB through the card, curl
reads the printer block, and the card's control FIFO sends the printer's
traps and scripts its faults."""

import os
import re
import time

import pytest

import runner
from conftest import stored_value, wait_until
from board_client import jobs, send, snmp_text, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
DEVICE_ID = "MFG:EPSON;CMD:ESCPL2,BDC,D4;MDL:Sim Typ-B;CLS:PRINTER;"
STATUS = "@BDC ST2\r\nST:04;ER:00;IG:0105,0203;CD:01000000000012ab;"
MODES = {"d4": ("VP,D4,PRG(ABC),SPD0fast", 3), "plain": ("VP,PRG(ABC),SPD0fast", 2),
         "emulate": ("VP", 1)}
# The card's stored address for the trap board, which starts without -I so
# that the address kind it stores shows what a trap did.
SEEDED = {"ip_addr": "198.51.100.2", "ip_mask": "255.255.255.128", "ip_gate": "198.51.100.1",
          "ip_dhcp": "off", "ip_bootp": "off", "ip_zconf": "off"}
EPSON_STATUS = "1.3.6.1.4.1.1248.1.2.2.1.1.1.4.1"
CARD_SNMP = {"wait": 30, "retries": 0, "timeout": 120}  # each request waits for the card


def start(tmp_path_factory, mode, args=("-I", BOARD_IP), params=None, product=None):
    identity, _ = MODES[mode]
    b = start_board(tmp_path_factory.mktemp(f"epsb-{mode}"), args=args, params=params,
                    ready=(runner.BANNER, r"EpsonInterfacePort: mode \d"), ports=(9100,),
                    udp=(161,), product={"printer_ports": "1", **(product or {})},
                    epson_interface=f"ep1 mode={mode} identity={identity} id={DEVICE_ID}")
    b.mode = mode
    if mode == "d4":
        wait_until(lambda: "5.6.1.0 = 1" in card_log(b), "the announcement", timeout=60)
    elif mode == "plain":
        wait_until(lambda: "maintenance 010000" in card_log(b), "the status text", timeout=60)
    return b


def card_log(board):
    return board.epsb_log("ep1")


def printed(board):
    path = board.board_file("/sim/epsb/ep1.out")
    return path.read_bytes() if path.exists() else b""


def closing(board):
    print(board.logs(40))
    print(f"--- card log ---\n{card_log(board)[-4000:]}")
    board.close()


# Each mode on product 300, and on product 303, whose factory setting turns
# pp1_1284_4 on; IEEE 1284.4 mode also on 300 with the setting stored.  The
# card's driver runs IEEE 1284.4 itself: the setting must change nothing.
BOARDS = [(mode, project, None) for mode in sorted(MODES) for project in ("300", "303")] + [
    ("d4", "300", {"pp1_1284_4": "on"})]


@pytest.fixture(scope="module", params=BOARDS,
                ids=[f"{m}-{p}" + ("-stored" if s else "") for m, p, s in BOARDS])
def eboard(request, tmp_path_factory):
    mode, project, params = request.param
    b = start(tmp_path_factory, mode, params=params, product={"hw_project": project})
    b.session_setting = project == "303" or params is not None
    try:
        yield b
    finally:
        closing(b)


def test_comes_up_in_its_mode(eboard):
    _, number = MODES[eboard.mode]
    assert f"EpsonInterfacePort: mode {number}" in eboard.output()
    log = card_log(eboard)
    assert "command 3" in log
    if eboard.mode == "emulate":
        # Emulation asks for no device ID.
        assert "maintenance 000000" not in log
        return
    if eboard.mode == "plain":
        assert log.index("maintenance 000000") < log.index("maintenance 010000")
        return
    # The announcement, in order, with the board's own settings.
    steps = ["e0 get 1.3.6.1.4.1.1248.1.3.2.1.3.1.0",
             "a0 get 1.3.6.1.4.1.1248.1.2.2.1.1.1.1.1",
             "e0 get 1.3.6.1.4.1.1248.1.3.2.1.3.2.0",
             "e0 get 1.3.6.1.4.1.1248.1.3.2.1.3.3.0",
             "e0 get 1.3.6.1.4.1.1248.1.3.2.1.5.1.1.0",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.1.0 = 1",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.2.0 = 2",
             f"e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.3.0 = {BOARD_IP} ",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.4.0 = 255.255.255.0",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.5.0 = 0.0.0.0",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.1.2.0 = ",
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.5.1.0 = 1",
             'e3 set 1.3.6.1.4.1.1248.1.3.2.1.4.2.0 = "HW:02.02"',
             'e3 set 1.3.6.1.4.1.1248.1.3.2.1.4.3.0 = "HW:01.01"',
             'e3 set 1.3.6.1.4.1.1248.1.3.2.1.4.1.0 = "Vyr-EPSON"',
             "e3 set 1.3.6.1.4.1.1248.1.3.2.1.5.6.1.0 = 1"]
    at = 0
    for step in steps:
        found = log.find("snmp " + step, at)
        assert found >= 0, step
        at = found


def test_prints_byte_exact(eboard):
    before = printed(eboard)
    data = os.urandom(200_000) + b"\x1b@end\n"
    r = send(eboard, data)
    assert r.returncode == 0
    expected = (b"\x05\x01" if eboard.mode == "d4" else b"") + data
    wait_until(lambda: len(printed(eboard)) >= len(before) + len(expected), "the job printed", 60)
    assert printed(eboard)[len(before):] == expected
    wait_until(lambda: jobs(eboard), "the job's end", 30)
    assert jobs(eboard)[-1][1:] == ("completed", len(data))
    assert "dot4:" not in eboard.output()  # no session was tried on the card
    r = eboard.client_run(["curl", "-s", "--max-time", "20",
                           f"http://{BOARD_IP}/info/printer.html"], timeout=30)
    assert "Device state:<TD>connected<TR>" in r.stdout, r.stdout
    if eboard.session_setting:
        export = eboard.client_run(["curl", "-s", "--max-time", "20",
                                    f"ftp://{BOARD_IP}/parameters"], timeout=30).stdout
        assert re.search(r"^pp1_1284_4\s*=\s*on\s*$", export, re.M), export


def test_status_reaches_snmp_and_the_printer_block(eboard):
    out = snmp_text(eboard, "snmpget", EPSON_STATUS, **CARD_SNMP)
    if eboard.mode == "emulate":
        # Without a device ID the printer is not known as an Epson printer.
        assert "ST:04" not in out
        return
    assert "ST:04;ER:00;" in out, out
    if eboard.mode == "d4":
        # Through the card's MIB channel with the plain tags.
        assert f"snmp a0 get {EPSON_STATUS}" in card_log(eboard)
        walked = snmp_text(eboard, "snmpwalk", "1.3.6.1.4.1.1248.1.2.2", **CARD_SNMP)
        assert "ST:04" in walked and "snmp a1 getnext 1.3.6.1.4.1.1248.1.2.2" in card_log(eboard)
    r = eboard.client_run(["curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/info/printer.html"],
                          timeout=30)
    assert "EnpcStatus:<TD>@BDC ST2" in r.stdout
    # The port page: the firmware from the identity's PRG(...), the counter
    # from the status text's CD: field (0x12ab).
    r = eboard.client_run(["curl", "-s", "--max-time", "20", f"http://{BOARD_IP}/status/pport.html"],
                          timeout=30)
    firmware = re.search(r"Printer firmware.*?</TR>", r.stdout, re.S)
    counter = re.search(r"Printer counter.*?</TR>", r.stdout, re.S)
    assert firmware and "ABC" in firmware[0], r.stdout
    assert counter and "4779 lines" in counter[0], r.stdout


def test_unsigned_values_of_the_printer_reach_snmp(eboard):
    """A Gauge32 and an unsigned 0x47 value that the printer answers over the
    card's MIB channel reach the client as they are, 2^32 - 1 included."""
    if eboard.mode != "d4":
        pytest.skip("the card's MIB channel is there in IEEE 1284.4 mode only")
    cases = {"1.3.6.1.4.1.1248.1.2.2.1.1.1.5.1": ("42 05 00 ff ff ff ff", r"Gauge32: 4294967295"),
             # net-snmp shows the 0x47 kind as a bare number.
             "1.3.6.1.4.1.1248.1.2.2.1.1.1.6.1": ("47 05 00 80 00 00 07", r"2147483655")}
    for oid, (tlv, _) in cases.items():
        eboard.epsb_control(f"mib value {oid} {tlv}")
        wait_until(lambda: f"control mib value {oid}" in card_log(eboard), "the value set")
    for oid, (_, shown) in cases.items():
        out = snmp_text(eboard, "snmpget", oid, **CARD_SNMP)
        assert re.search(rf"^\.{re.escape(oid)} = {shown}$", out, re.M), out
        assert f"snmp a0 get {oid}" in card_log(eboard)


@pytest.fixture(scope="module")
def tboard(tmp_path_factory):
    b = start(tmp_path_factory, "d4", args=(), params=SEEDED)
    try:
        yield b
    finally:
        closing(b)


# A trap's head (tag, its length, enterprise 1.3.6.1.4.1.1248.1.3.2.1.5,
# agent 0.0.0.0, generic 6, specific 1, time 0) and the address object.
HEAD = ("a4 {} 06 0c 2b 06 01 04 01 89 60 01 03 02 01 05 40 04 00 00 00 00 02 01 06 02 01 01"
        " 43 01 00")
ADDRESS_OID = "06 0f 2b 06 01 04 01 89 60 01 03 02 01 05 01 03 00"
REFUSED = r"epson_trap: .*(refused|unknown object|not decode)"


def acks(board):
    return card_log(board).count("trap ack")


@pytest.mark.parametrize("trap", [
    "address 0.0.0.0", "address 127.0.0.1", "address 224.0.0.1", "address 255.255.255.255",
    "address 198.51.100.1",  # the board's gateway
    "mask 255.0.255.0", "gateway 203.0.113.1", "method 3",
    # A 4-byte OCTET STRING and a 5-byte IpAddress for the address, a trap
    # cut in its varbind, a varbind of an unknown object.
    "raw " + HEAD.format("38") + " 30 19 30 17 " + ADDRESS_OID + " 04 04 c6 33 64 05",
    "raw " + HEAD.format("39") + " 30 1a 30 18 " + ADDRESS_OID + " 40 05 c6 33 64 05 00",
    "raw " + HEAD.format("38") + " 30 19 30 17 06 0f 2b 06 01 04 01 89 60 01 03",
    # Whole, but its varbind list runs past the trap's length.
    "raw " + HEAD.format("36") + " 30 19 30 17 " + ADDRESS_OID + " 40 04 c6 33 64 05",
    "raw " + HEAD.format("2a") + " 30 0b 30 09 06 04 2b 06 01 09 02 01 05",
])
def test_refused_traps_change_nothing(tboard, trap):
    before = acks(tboard)
    refused = len(re.findall(REFUSED, tboard.output()))
    keys = ("ip_addr", "ip_mask", "ip_gate", "ip_dhcp", "ip_set_by")
    settings = [stored_value(tboard, k) for k in keys]
    tboard.epsb_control(f"trap {trap}")
    wait_until(lambda: acks(tboard) == before + 1, "the acknowledgement", 30)
    assert [stored_value(tboard, k) for k in keys] == settings
    wait_until(lambda: len(re.findall(REFUSED, tboard.output())) > refused, "the refusal")
    assert "198.51.100.2" in tboard.board_run(["ip", "-4", "addr"]).stdout


def test_status_page_trap(tboard):
    before, page_before = acks(tboard), printed(tboard)
    # The print channel stays shut until both traps were taken: the first
    # page is still being printed when the second comes, however fast it prints.
    tboard.epsb_control("printopen never")
    try:
        tboard.epsb_control("trap statuspage")
        tboard.epsb_control("trap statuspage")
        wait_until(lambda: acks(tboard) >= before + 2, "both acknowledgements", 30)
        wait_until(lambda: "status page asked by the printer" in tboard.output(),
                   "the status page", 30)
        wait_until(lambda: "a status page is being printed already" in tboard.output(),
                   "the second trap turned away", 30)
    finally:
        tboard.epsb_control("printopen normal")
    assert tboard.output().count("status page asked by the printer") == 1
    wait_until(lambda: len(printed(tboard)) > len(page_before), "the status page printed", 60)


def test_method_trap_switches_automatic_addressing_off(tboard):
    # The three settings are stored one after another: the test waits for all.
    methods = ("ip_bootp", "ip_dhcp", "ip_zconf")
    for trap, value in (("trap method 2", "on"), ("trap method 1", "off")):
        tboard.epsb_control(trap)
        wait_until(lambda: all(stored_value(tboard, k) == value for k in methods),
                   lambda: f"BOOTP, DHCP and link-local {value}: "
                   f"{[stored_value(tboard, k) for k in methods]}", 30)


def test_print_channel_that_never_opens(tboard):
    tboard.epsb_control("printopen never")
    start = time.monotonic()
    send(tboard, b"lost job\n", timeout=120)
    wait_until(lambda: "did not open its print channel" in tboard.output(), "the bound", 90)
    assert time.monotonic() - start >= 25
    tboard.epsb_control("printopen normal")
    before = printed(tboard)
    send(tboard, b"next job\n")
    wait_until(lambda: printed(tboard).endswith(b"\x05\x01next job\n"), "the next job", 60)
    assert b"lost job" not in printed(tboard)[len(before):]


def test_address_trap_moves_the_board(tboard):
    new = "198.51.100.5"
    before = acks(tboard)
    tboard.epsb_control(f"trap address {new}")
    wait_until(lambda: acks(tboard) == before + 1, "the acknowledgement", 30)
    wait_until(lambda: stored_value(tboard, "ip_addr") == new, "the new address stored", 30)
    assert stored_value(tboard, "ip_set_by") == "5"
    r = tboard.client_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                           "20", f"http://{new}/"], timeout=30)
    assert r.stdout.strip() in ("200", "301", "302", "401")


def test_hangup_restarts_the_program(tboard):
    starts = tboard.starts
    tboard.epsb_control("hangup")
    wait_until(lambda: "the interface is gone" in tboard.output(), "the hang-up seen", 30)
    tboard.wait_for_starts(starts + 1, timeout=60)


def test_card_faults_in_plain_mode(eboard):
    """A busy interface is asked again, and an overlong frame is dropped and
    fails only its exchange: the card stays usable."""
    if eboard.mode != "plain":
        pytest.skip("the maintenance exchanges run in plain mode")
    # Busy three times, then the status text comes.
    eboard.epsb_control("busy 3")
    eboard.epsb_control("status @BDC ST2 ST:02;ER:00;")
    # The port keeps a status text for a second, then asks the card again.
    wait_until(lambda: "ST:02" in snmp_text(eboard, "snmpget", EPSON_STATUS, **CARD_SNMP),
               "the new status text", 30)
    log = card_log(eboard)
    assert log.count("command 20") >= 4
    # A frame that declares more than the 510 bytes the port keeps.
    eboard.epsb_control("frame 600")
    wait_until(lambda: snmp_text(eboard, "snmpget", EPSON_STATUS, **CARD_SNMP) and
               "declares 600 bytes, more than 510; dropped" in eboard.output(),
               "the overlong frame dropped", 30)
    before = printed(eboard)
    send(eboard, b"after the faults\n")
    wait_until(lambda: printed(eboard)[len(before):] == b"after the faults\n", "the job printed", 60)
    assert eboard.starts == 1

