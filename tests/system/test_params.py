"""The parameter store on a host board: a first start makes a private, erased
store; a store torn by a power cut (short, with a half-written last pair, and
with a value holding 0xFF) still starts the program once, loads every pair
written before the cut and is repaired.  The DNS settings show what was
loaded: the program writes them to /var/resolv.conf at start."""

import time

import runner
from conftest import wait_until

STORE = "/etc/params.dat"
SIZE = 8192


def pairs(*items):
    return b"".join(k.encode() + b"\0" + v + b"\0" for k, v in items)


def test_first_start_makes_a_private_erased_store(make_board):
    # The board's full settle wait keeps the network start's first stores (an
    # address of its own when no DHCP server answers) seconds away from the
    # store's first form, which is read as soon as it is there.
    board = make_board(net_settle_ticks=None)
    board.start()
    path = board.board_file(STORE)
    wait_until(lambda: path.exists() and path.stat().st_size == SIZE,
               lambda: f"the erased store\n{board.tail()}")
    assert path.read_bytes() == b"\xff" * SIZE
    assert path.stat().st_mode & 0o777 == 0o600


def test_torn_store_loads_what_was_complete_and_is_repaired(make_board):
    complete = pairs(("sys_name", b"caf\xe9 \xff"),  # 0xFF inside a value
                     ("dns_domain", b"example.net"),
                     ("dns_primary", b"203.0.113.53"))
    torn = b"dns_secondary\x00203.0.113."  # the cut came in the middle of this pair
    b = make_board()
    b.setup()
    path = b.board_file(STORE)
    path.write_bytes(complete + torn)
    path.chmod(0o644)
    b.start()
    b.wait_for_output(runner.BANNER, timeout=30)

    conf = b.wait_for_file("/var/resolv.conf", r"nameserver", timeout=30)
    assert conf == "domain example.net\nnameserver 203.0.113.53\n"
    wait_until(lambda: path.stat().st_size == SIZE, lambda: f"the repaired store\n{b.tail()}")
    # The complete pairs, then erased flash; on a slow machine the network
    # start may already have stored a pair of its own (ip_set_by, for the
    # address it took) behind them.  The torn pair is gone either way.
    data = path.read_bytes()
    assert data.startswith(complete)
    added = data[len(complete):].rstrip(b"\xff")
    assert added in (b"", pairs(("ip_set_by", added[len(b"ip_set_by\0"):-1]))), added
    assert b"dns_secondary" not in data
    assert path.stat().st_mode & 0o777 == 0o600
    time.sleep(1)
    assert b.running and b.starts == 1
