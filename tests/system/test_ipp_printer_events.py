"""Printer events for IPP subscribers: a board with two simulated USB
printers, lp1 on port 1 and lp2 on port 2 (lp2_prt_port 2), and the SMTP
sink of the mail tests at 198.51.100.1, port 25.  Printer subscriptions are
made and renewed with ipptool; the printers change state on their USB
control."""

import time

import pytest

import runner
from conftest import wait_until
from board_client import start_board
from ipp_wire import BOARD_IP, INTEGER, KEYWORD, SUBSCRIPTION, attr, post, request
from test_ipp import HERE
from test_mail import Sink, parsed
from test_mib import PRINTERS, TWO_PORTS

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
GET_SUBSCRIPTION_ATTRIBUTES, GET_SUBSCRIPTIONS = 24, 25
NOT_FOUND = 0x0406
# A lease is the subscriber's own choice of seconds; the board ends the
# subscription once its tick count passes the expiration time.  A few seconds
# show that as well as a minute would.
LEASE = 5


def uri(printer):
    return f"ipp://{BOARD_IP}/ipp/{printer}"


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("ippevents"),
                    {"nf_smtp_srv": CLIENT_IP, "lp2_prt_port": "2"}, claim=("p1", "p2"),
                    ports=(631,), product=TWO_PORTS, usb_printers=PRINTERS)
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


@pytest.fixture(scope="module")
def sink(board, tmp_path_factory):
    s = Sink(board, tmp_path_factory.mktemp("sink"))
    yield s
    s.stop()


def ipptool(board, printer, test, **values):
    defines = [a for k, v in values.items() for a in ("-d", f"{k}={v}")]
    r = board.client_run(["ipptool", "-t", *defines, uri(printer), str(HERE / "ipp" / test)],
                         timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def subscribe(board, printer, recipient, lease=0):
    """A printer subscription for printer-state-changed made by ipptool; its id."""
    ipptool(board, printer, "printer-subscription.test", recipient=recipient, lease=lease)
    _, r = post(board, request(GET_SUBSCRIPTIONS,
                               attr(KEYWORD, "requested-attributes", "notify-recipient-uri"),
                               attr(KEYWORD, "", "notify-subscription-id"), uri=uri(printer)))
    ids = [dict((n, v) for n, _, v in g) for t, g in r.groups if t == SUBSCRIPTION]
    [sid] = [s["notify-subscription-id"] for s in ids
             if s.get("notify-recipient-uri") == f"mailto:{recipient}"]
    return sid


def subscription(board, sid):
    _, r = post(board, request(GET_SUBSCRIPTION_ATTRIBUTES,
                               attr(INTEGER, "notify-subscription-id", sid),
                               attr(KEYWORD, "requested-attributes", "all")))
    return r


def mails_to(sink, recipient):
    return [parsed(m) for m in sink.messages() if m["rcpt_tos"] == [recipient]]


def expect_mails(sink, recipient, texts):
    """Waits for the recipient's mails to be exactly texts, (subject, body) each."""
    got = wait_until(lambda: len(mails_to(sink, recipient)) >= len(texts) and
                     mails_to(sink, recipient), f"{len(texts)} mails to {recipient}")
    time.sleep(1)  # and no more
    got = mails_to(sink, recipient)
    assert [(m["Subject"], m.get_payload().strip()) for m in got] == texts


def test_state_changes_mail_the_subscribers_of_that_printer_only(board, sink):
    subscribe(board, "lp1", "one@example.com")
    subscribe(board, "lp1", "leased@example.com", 600)
    subscribe(board, "lp2", "two@example.com")
    stopped = ("printer: Laser 9 stopped", "printer Laser 9 has stopped with paper empty")
    ok = ("printer: Laser 9 ok", "printer Laser 9 is accepting jobs")
    board.usb_control("p1 paperout")
    expect_mails(sink, "one@example.com", [stopped])
    board.usb_control("p1 paperin")
    expect_mails(sink, "one@example.com", [stopped, ok])
    # lp2 prints on port 2: nothing of port 1 reached its subscriber.
    assert mails_to(sink, "two@example.com") == []
    board.usb_control("p2 paperout")
    expect_mails(sink, "two@example.com",
                 [("printer: Laser 10 stopped", "printer Laser 10 has stopped with paper empty")])
    board.usb_control("p2 paperin")
    expect_mails(sink, "two@example.com",
                 [("printer: Laser 10 stopped", "printer Laser 10 has stopped with paper empty"),
                  ("printer: Laser 10 ok", "printer Laser 10 is accepting jobs")])
    assert len(mails_to(sink, "one@example.com")) == 2
    # The leased subscription of lp1 heard port 1 too, while its lease runs.
    assert len(mails_to(sink, "leased@example.com")) == 2


def up_time(board, sid):
    return subscription(board, sid).value(SUBSCRIPTION, "notify-printer-up-time")


def test_a_lease_ends_the_subscription_and_a_renewal_keeps_it(board, sink):
    # The renewed one is made first: its first lease would end before the other's.
    ids = {"renewed@example.com": subscribe(board, "lp1", "renewed@example.com", LEASE)}
    ipptool(board, "lp1", "renew-subscription.test", id=ids["renewed@example.com"], lease=600)
    ids["lease@example.com"] = subscribe(board, "lp1", "lease@example.com", LEASE)
    r = subscription(board, ids["lease@example.com"])
    assert r.value(SUBSCRIPTION, "notify-lease-duration") == LEASE
    expires = r.value(SUBSCRIPTION, "notify-lease-expiration-time")
    assert LEASE - 2 <= expires - r.value(SUBSCRIPTION, "notify-printer-up-time") <= LEASE
    wait_until(lambda: subscription(board, ids["lease@example.com"]).status == NOT_FOUND,
               "the end of the lease", timeout=LEASE + 30)
    # Not before its expiration time, by the board's own clock.
    assert up_time(board, ids["renewed@example.com"]) > expires
    renewed = subscription(board, ids["renewed@example.com"])
    assert renewed.status == 0
    assert renewed.value(SUBSCRIPTION, "notify-lease-duration") == 600
    before = len(mails_to(sink, "renewed@example.com"))
    board.usb_control("p1 paperout")
    wait_until(lambda: len(mails_to(sink, "renewed@example.com")) > before, "the renewed one's mail")
    board.usb_control("p1 paperin")
    wait_until(lambda: len(mails_to(sink, "renewed@example.com")) > before + 1,
               "the renewed one's mail")
    assert mails_to(sink, "lease@example.com") == []
    # Removed at that event: no longer listed.
    _, r = post(board, request(GET_SUBSCRIPTIONS))
    listed = [v for t, g in r.groups if t == SUBSCRIPTION for n, _, v in g
              if n == "notify-subscription-id"]
    assert ids["lease@example.com"] not in listed
    assert ids["renewed@example.com"] in listed
