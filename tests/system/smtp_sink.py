#!/usr/bin/python3
"""An SMTP server for the mail tests, on python3-aiosmtpd's Controller.

Run in the client namespace:

    smtp_sink.py --out DIR [--host 198.51.100.1] [--port 25]
                 [--starttls CERT KEY] [--auth USER:PASSWORD] [--common-prompts]
                 [--inject LINE]

Every accepted message is written to DIR as NNN.json: the envelope sender
and recipients, the peer, the connection's start and the message's arrival
time, and the message's bytes as they came (dot-stuffing undone).  With
--starttls the server offers STARTTLS and requires it; with --auth it takes
AUTH LOGIN with that user and password only, refuses others with 535, and
requires it before MAIL;
--common-prompts sends "Username:" and "Password:" in place of aiosmtpd's
own prompts; --inject sends LINE in clear right behind the answer to
STARTTLS, in the same write, as a man in the middle would.  "listening" on standard output says it is up.
"""

import argparse
import base64
import json
import signal
import ssl
import threading
import time
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    def __init__(self, out):
        self.out = Path(out)
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "peer": list(session.peer)[:2],
                "connected": getattr(session, "connected_at", None),
                "arrived": time.time(),
                "data": base64.b64encode(envelope.original_content or b"").decode(),
            }
            path = self.out / f"{self.count:03d}.json"
            tmp = path.with_suffix(".tmp")
            tmp.write_text(json.dumps(record))
            tmp.rename(path)
        return "250 2.0.0 Ok: queued"


class TimedSMTP(SMTP):
    """Records when each connection began."""

    def connection_made(self, transport):
        super().connection_made(transport)
        self.session.connected_at = time.time()


class InjectingSMTP(TimedSMTP):
    inject = ""

    async def push(self, status):
        if self.inject and status.startswith("220 Ready to start TLS"):
            status = f"{status}\r\n{self.inject}"
        await super().push(status)


class CommonPromptsSMTP(TimedSMTP):
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class SinkController(Controller):
    def __init__(self, *args, smtp_class=TimedSMTP, **kw):
        self.smtp_class = smtp_class
        super().__init__(*args, **kw)

    def factory(self):
        return self.smtp_class(self.handler, **self.SMTP_kwargs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--host", default="198.51.100.1")
    ap.add_argument("--port", type=int, default=25)
    ap.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--auth")
    ap.add_argument("--common-prompts", action="store_true")
    ap.add_argument("--inject")
    a = ap.parse_args()

    kw = {}
    if a.starttls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*a.starttls)
        kw.update(tls_context=ctx, require_starttls=True)
    if a.auth:
        user, password = a.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            # Not "handled": aiosmtpd then answers a refusal with 535 itself.
            return AuthResult(success=ok, handled=False)

        kw.update(authenticator=authenticator, auth_required=True,
                  auth_require_tls=bool(a.starttls))
    smtp_class = CommonPromptsSMTP if a.common_prompts else TimedSMTP
    if a.inject:
        InjectingSMTP.inject = a.inject
        smtp_class = InjectingSMTP
    controller = SinkController(Sink(a.out), hostname=a.host, port=a.port,
                                smtp_class=smtp_class, **kw)
    controller.start()
    print("listening", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
