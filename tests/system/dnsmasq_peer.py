"""dnsmasq in a board's client namespace, for the tests of host names.

    dns = Dnsmasq(board)             # before the board starts
    dns.queries("smtp.printsrv.test")  # A queries the board sent for it

dnsmasq-base has no service of its own: it runs only as the tests start it,
with a configuration of their own (no upstream servers, no hosts file), and
answers for printsrv.test: mail, traps, fw, ntp and 3rdfloor are names of
the client's address, smtp and relay are CNAMEs of mail.
"""

import re
import subprocess

import runner
from conftest import wait_until

BOARD_IP = runner.BOARD_ADDR.split("/")[0]
CLIENT_IP = runner.CLIENT_ADDR.split("/")[0]


class Dnsmasq:
    """dnsmasq in the client namespace with a configuration of the test's
    own; its log lists the queries."""

    def __init__(self, board, ttl=30):
        self.board = board
        self.dir = board.workdir / "dnsmasq"
        self.dir.mkdir(exist_ok=True)
        self.log = self.dir / "queries.log"
        self.proc = None
        self.start(ttl)

    def start(self, ttl):
        conf = self.dir / "dnsmasq.conf"
        hosts = "".join(f"host-record={h}.printsrv.test,{CLIENT_IP}\n"
                        for h in ("mail", "traps", "fw", "ntp", "3rdfloor"))
        conf.write_text(
            f"listen-address={CLIENT_IP}\nbind-interfaces\nno-resolv\nno-hosts\n"
            f"local=/printsrv.test/\n{hosts}"
            "cname=smtp.printsrv.test,mail.printsrv.test\n"
            "cname=relay.printsrv.test,mail.printsrv.test\n"
            f"local-ttl={ttl}\nlog-queries\nlog-facility={self.log}\n"
            f"pid-file={self.dir / 'dnsmasq.pid'}\nuser=root\n")
        self.proc = self.board.client_popen(["dnsmasq", "-k", "-C", str(conf)],
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        wait_until(lambda: f"{CLIENT_IP}:53 " in self.board.client_run(["ss", "-lun"]).stdout,
                   "dnsmasq")

    def restart(self, ttl):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.start(ttl)

    def queries(self, name):
        text = self.log.read_text() if self.log.exists() else ""
        return len(re.findall(rf"query\[A\] {re.escape(name)} from {BOARD_IP}\b", text))
