"""IPP subscriptions and their mail notifications: ipptool and raw requests
in the client namespace against lp1, with the SMTP sink of the mail tests
(smtp_sink.py) at 198.51.100.1, port 25."""

import re

import pytest

import runner
from conftest import printsrv_binary, wait_until  # noqa: F401
from ipp_wire import (BOARD_IP, END, INTEGER, JOB, KEYWORD, NAME, OPERATION, SUBSCRIPTION, URI,
                      attr, post, request)
from board_client import start_board
from test_ipp import HERE, IPP_BOARD, ipptool, jobs_of, print_in_background, wait_job_end
from test_mail import Sink, parsed

CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]
RECIPIENT = "ops@example.com"
CREATE_PRINTER_SUBSCRIPTIONS, CREATE_JOB_SUBSCRIPTIONS = 22, 23
GET_SUBSCRIPTIONS, RENEW_SUBSCRIPTION, CANCEL_SUBSCRIPTION = 25, 26, 27
PRINT_JOB, VALIDATE_JOB = 2, 4


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    b = start_board(tmp_path_factory.mktemp("ippsub"), {"nf_smtp_srv": CLIENT_IP}, **IPP_BOARD)
    try:
        yield b
    finally:
        print(b.logs(60))
        b.close()


@pytest.fixture
def sink(board, tmp_path):
    s = Sink(board, tmp_path / "sink")
    yield s
    s.stop()


def group(uri=f"mailto:{RECIPIENT}", events=("job-completed",), extra=b""):
    more = b"".join(attr(KEYWORD, "notify-events" if i == 0 else "", e)
                    for i, e in enumerate(events))
    return bytes([SUBSCRIPTION]) + attr(URI, "notify-recipient-uri", uri) + more + extra


def subscriptions(board, user=None, ns=None):
    more = attr(NAME, "requesting-user-name", user) if user else b""
    _, r = post(board, request(GET_SUBSCRIPTIONS, more), ns=ns)
    assert r.status == 0
    return [v for t, g in r.groups if t == SUBSCRIPTION for n, _, v in g
            if n == "notify-subscription-id"]


def cancel_all(board):
    for sid in subscriptions(board):
        post(board, request(CANCEL_SUBSCRIPTION, attr(INTEGER, "notify-subscription-id", sid)))


def print_job(board, name, *groups):
    body = request(PRINT_JOB, attr(NAME, "job-name", name), *groups, end=True) + b"hello\n"
    _, r = post(board, body)
    return r


def test_subscription_operations_with_ipptool(board, sink, tmp_path):
    (tmp_path / "doc.txt").write_text("subscribed\n")
    r = ipptool(board, HERE / "ipp" / "subscriptions.test", "-v", "-d", f"recipient={RECIPIENT}",
                "-f", str(tmp_path / "doc.txt"))
    assert r.returncode == 0, r.stdout + r.stderr
    # One mail, for the completed job; the printer subscription got nothing.
    [m] = wait_until(lambda: sink.messages(), "the job's mail")
    assert m["rcpt_tos"] == [RECIPIENT]
    # The sender is the printer's model ("Laser 9") made an address's local part.
    assert m["mail_from"] == f"Laser_9@{BOARD_IP}"
    msg = parsed(m)
    assert msg["Subject"] == "print job: subscribed job completed"
    assert msg["To"] == RECIPIENT
    assert msg.get_payload().startswith("job subscribed job completed")
    cancel_all(board)


def test_job_subscription_ends_with_its_job(board, sink):
    cancel_all(board)
    r = print_job(board, "first")
    job_id = r.value(JOB, "job-id")
    wait_job_end(board, job_id)
    # Create-Job-Subscriptions on a job that is still to come is not possible
    # once it ended; a running one gets one mail when it completes.
    _, c = post(board, request(CREATE_JOB_SUBSCRIPTIONS, attr(INTEGER, "notify-job-id", job_id),
                               group()))
    assert c.status == 0x0404
    r = print_job(board, "second", group())
    assert r.status == 0, r.groups
    sid = r.value(SUBSCRIPTION, "notify-subscription-id")
    assert sid
    wait_job_end(board, r.value(JOB, "job-id"))
    [m] = wait_until(lambda: sink.messages(), "the job's mail")
    assert parsed(m)["Subject"] == "print job: second completed"
    wait_until(lambda: sid not in subscriptions(board), "the subscription's end")
    assert len(sink.messages()) == 1


def test_a_running_job_takes_a_subscription_that_cannot_be_renewed(board, sink):
    cancel_all(board)
    board.usb_control("p1 write hold")  # the job stays processing
    try:
        thread, result = print_in_background(board, b"R" * 300_000, "runner")
        job_id = wait_until(lambda: next((i for i, s, u in jobs_of(board)
                                          if u == "runner" and s == 5), None), "the job to run")
        _, c = post(board, request(CREATE_JOB_SUBSCRIPTIONS,
                                   attr(INTEGER, "notify-job-id", job_id), group()))
        assert c.status == 0
        sid = c.value(SUBSCRIPTION, "notify-subscription-id")
        assert sid
        # Listed for its job, and for no other.
        _, g = post(board, request(GET_SUBSCRIPTIONS, attr(INTEGER, "notify-job-id", job_id)))
        assert g.status == 0 and g.values(SUBSCRIPTION, "notify-subscription-id") == [sid]
        _, g = post(board, request(GET_SUBSCRIPTIONS, attr(INTEGER, "notify-job-id", job_id + 1)))
        assert g.count(SUBSCRIPTION) == 0
        # Only a printer subscription has a lease to renew.
        _, n = post(board, request(RENEW_SUBSCRIPTION, attr(INTEGER, "notify-subscription-id", sid)))
        assert n.status == 0x0404
    finally:
        board.usb_control("p1 write release")
    thread.join(60)
    assert result["response"].status == 0
    [m] = wait_until(lambda: sink.messages(), "the job's mail")
    assert m["rcpt_tos"] == [RECIPIENT]
    assert "completed" in parsed(m)["Subject"]
    wait_until(lambda: sid not in subscriptions(board), "the subscription's end")
    assert len(sink.messages()) == 1


def test_validate_job_and_failed_requests_keep_nothing(board):
    cancel_all(board)
    _, r = post(board, request(VALIDATE_JOB, group()))
    assert r.status == 0 and r.value(SUBSCRIPTION, "notify-subscription-id") is None
    # A Print-Job refused for its compression keeps nothing either.
    r = print_job(board, "x", attr(KEYWORD, "compression", "gzip"), group())
    assert r.status == 0x040F
    assert subscriptions(board) == []


def test_at_most_64_subscriptions(board):
    cancel_all(board)
    ids = lambda r: [r.value(SUBSCRIPTION, "notify-subscription-id", i)
                     for i in range(r.count(SUBSCRIPTION))]
    for n in range(4):
        # 17 groups: one request holds 16, the 17th is answered "too many".
        _, r = post(board, request(CREATE_PRINTER_SUBSCRIPTIONS,
                                   *[group(events=("printer-stopped",)) for _ in range(17)]))
        assert r.status == 0
        assert r.count(SUBSCRIPTION) == 17
        assert all(i is not None for i in ids(r)[:16]), n
        assert ids(r)[16] is None and r.value(SUBSCRIPTION, "notify-status-code", 16) == 0x0415
    _, r = post(board, request(CREATE_PRINTER_SUBSCRIPTIONS, group(events=("printer-stopped",))))
    assert r.value(SUBSCRIPTION, "notify-status-code") == 0x0415
    assert r.value(SUBSCRIPTION, "notify-subscription-id") is None
    assert len(subscriptions(board)) == 16  # one answer holds 16 at most
    cancel_all(board)
    for _ in range(4):
        cancel_all(board)
    assert subscriptions(board) == []


@pytest.mark.parametrize("uri", [
    "mailto:ops@example.com\r\nRCPT TO:<evil@example.com>",
    "mailto:ops@example.com>",
    "mailto:" + "a" * 60 + "@example.com",
    "http://example.com/",
])
def test_recipients_that_are_no_plain_address_make_no_subscription(board, uri):
    cancel_all(board)
    _, r = post(board, request(CREATE_PRINTER_SUBSCRIPTIONS, group(uri=uri)))
    assert r.value(SUBSCRIPTION, "notify-status-code") in (0x040B, 0x040C)
    assert r.value(SUBSCRIPTION, "notify-subscription-id") is None
    assert subscriptions(board) == []


def test_pull_method_is_named_as_unsupported(board):
    cancel_all(board)
    pull = bytes([SUBSCRIPTION]) + attr(KEYWORD, "notify-pull-method", "ippget") + attr(
        KEYWORD, "notify-events", "printer-stopped")
    _, r = post(board, request(CREATE_PRINTER_SUBSCRIPTIONS, pull))
    assert r.value(SUBSCRIPTION, "notify-status-code") == 0x0400  # no recipient to mail
    assert ("notify-pull-method", 0x10, b"") in r.group(SUBSCRIPTION)  # out-of-band unsupported
    assert subscriptions(board) == []


def test_job_name_with_line_breaks_adds_no_header(board, sink):
    cancel_all(board)
    r = print_job(board, "doc\r\nBcc: evil@example.com", group())
    assert r.status == 0
    wait_job_end(board, r.value(JOB, "job-id"))
    [m] = wait_until(lambda: sink.messages(), "the job's mail")
    assert m["rcpt_tos"] == [RECIPIENT]
    msg = parsed(m)
    assert msg["Bcc"] is None
    assert msg["Subject"] == "print job: doc  Bcc: evil@example.com completed"


def test_a_stopped_sink_drops_that_mail_only(board, tmp_path):
    cancel_all(board)
    r = print_job(board, "unheard", group())
    wait_job_end(board, r.value(JOB, "job-id"))
    board.wait_for_output(r"ippn: subscription \d+: no SMTP session")
    s = Sink(board, tmp_path / "later")
    try:
        r = print_job(board, "heard", group())
        wait_job_end(board, r.value(JOB, "job-id"))
        [m] = wait_until(lambda: s.messages(), "the next mail")
        assert parsed(m)["Subject"] == "print job: heard completed"
    finally:
        s.stop()


def test_other_hosts_may_not_subscribe(tmp_path):
    b = start_board(tmp_path / "board", {"nf_smtp_srv": CLIENT_IP, "ip1_sender": "10.1.2.3"},
                    **IPP_BOARD)
    # From the board's own namespace over the loopback, which the kernel
    # lets in, from the board's unlisted address: the server's check refuses.
    try:
        for op, more in ((CREATE_PRINTER_SUBSCRIPTIONS, group()),
                         (CREATE_JOB_SUBSCRIPTIONS, attr(INTEGER, "notify-job-id", 1) + group()),
                         (26, attr(INTEGER, "notify-subscription-id", 1)),
                         (CANCEL_SUBSCRIPTION, attr(INTEGER, "notify-subscription-id", 1))):
            _, r = post(b, request(op, more), ns=b.board_ns)
            assert r.status == 0x0401, op
        assert subscriptions(b, ns=b.board_ns) == []
    finally:
        b.close()


def test_printer_attributes_offer_mailto(board):
    _, r = post(board, request(11, attr(KEYWORD, "requested-attributes", "all")))
    from ipp_wire import PRINTER
    assert r.value(PRINTER, "notify-schemes-supported") == "mailto"
    assert 22 in r.values(PRINTER, "operations-supported")
    assert r.value(PRINTER, "notify-max-events-supported") == 8
    assert "job-completed" in r.values(PRINTER, "notify-events-supported")


_ = (OPERATION, END, BOARD_IP, re)
