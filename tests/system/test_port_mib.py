"""Printer MIB and Host Resources objects of printers behind an IEEE 1284.4
session, through the SNMP agent with net-snmp's clients in the client
namespace: HP's management channel on a dot4=hp printer and SNMP over the
Osva channel on a dot4=osva printer.  The simulated printer answers from its
own object table and logs what it was asked."""

import re

import pytest

import runner
from board_client import snmp_text, start_board

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
PRODUCT = {"hw_project": "303", "hw_major": "1"}
SERIAL = "1.3.6.1.2.1.43.5.1.1.17.1"
DESCR = "1.3.6.1.2.1.25.3.2.1.3.1"
CAPACITY = "1.3.6.1.2.1.43.8.2.1.9"
PORT_SNMP = {"wait": 5, "retries": 0, "timeout": 60}  # a request goes to the printer


def start(workdir, variant):
    return start_board(workdir, {"pp1_1284_4": "on", "ip_bootp": "off", "ip_dhcp": "off"},
                       ready=(runner.BANNER, r"dot4: port 0: session up"), udp=(161,),
                       product=PRODUCT, usb_printers=[f"p1 bus=3 port=1 dot4={variant}"])


@pytest.fixture(scope="module", params=["hp", "osva"])
def printer(request, tmp_path_factory):
    b = start(tmp_path_factory.mktemp(request.param), request.param)
    b.variant = request.param
    try:
        yield b
    finally:
        print(b.logs(40))
        b.close()


def walk(board, column):
    return re.findall(r"^\.([\d.]+) = INTEGER: (-?\d+)$",
                      snmp_text(board, "snmpwalk", column, **PORT_SNMP), re.M)


def test_get_answers_the_printers_own_values(printer):
    assert 'STRING: "SIM-SERIAL-0001"' in snmp_text(printer, "snmpget", SERIAL, **PORT_SNMP)
    assert 'STRING: "Simulated 1284.4 printer"' in snmp_text(printer, "snmpget", DESCR,
                                                             **PORT_SNMP)


def test_walk_of_a_column_ends_in_order(printer):
    rows = walk(printer, CAPACITY)
    assert [int(v) for _, v in rows] == [250, 500, 100]
    assert [o for o, _ in rows] == [CAPACITY + ".1.1", CAPACITY + ".1.2", CAPACITY + ".1.3"]


def test_getnext_after_a_step_request_answers_in_order(printer):
    if printer.variant != "hp":
        pytest.skip("the step answer belongs to HP's management channel")
    printer.usb_control("p1 dot4 mib step")
    out = snmp_text(printer, "snmpgetnext", CAPACITY + ".1.1", **PORT_SNMP)
    # The request's last byte is stepped on (1.1 to 1.2): the answer is the
    # object after that, never one before.
    m = re.search(r"^\.([\d.]+) = ", out, re.M)
    assert m and m.group(1) == CAPACITY + ".1.3", out
    assert "hp getnext 1.3.6.1.2.1.43.8.2.1.9.1.1 -> 0x84" in printer.usb_log("p1")


def test_set_reaches_the_printer_as_its_number(printer):
    if printer.variant == "hp":
        printer.usb_control("p1 dot4 mib refuse 8,16")
    out = snmp_text(printer, "snmpset", CAPACITY + ".1.1", "i", "256", **PORT_SNMP)
    assert "INTEGER: 256" in out, out
    log = printer.usb_log("p1")
    if printer.variant == "hp":
        refused = re.findall(r"hp set \S+ type (\d+) refused", log)
        assert refused[-2:] == ["8", "16"]
        assert "hp set 1.3.6.1.2.1.43.8.2.1.9.1.1 type 32 = 256" in log
    else:
        assert "snmp set 1.3.6.1.2.1.43.8.2.1.9.1.1 -> 1.3.6.1.2.1.43.8.2.1.9.1.1" in log
    assert "INTEGER: 256" in snmp_text(printer, "snmpget", CAPACITY + ".1.1", **PORT_SNMP)


def test_a_printer_that_never_answers_gives_an_error_and_the_next_request_works(printer):
    printer.usb_control("p1 dot4 mib silent on")
    out = snmp_text(printer, "snmpget", SERIAL, **PORT_SNMP)
    assert "SIM-SERIAL-0001" not in out
    assert "Timeout" not in out, "the agent answered within the client's time-out"
    printer.usb_control("p1 dot4 mib silent off")
    assert "SIM-SERIAL-0001" in snmp_text(printer, "snmpget", SERIAL, **PORT_SNMP)
