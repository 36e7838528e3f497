#!/ usr / bin / python3
"""A real SMTP server (aiosmtpd) on a free loopback port, for the feedback tests.

    smtp_server.py --dir DIR --tls starttls|implicit|none --cert C --key K --user U --password P
                   [--no-auth] [--port N]

Writes the port it listens on to DIR/port, and every message it accepts as DIR/N.eml (the bytes
as received, dot-stuffing undone) with DIR/N.json beside it: envelope sender and recipients,
whether the session ran over TLS and the user that logged in. The .json file appears last, so a
reader that sees it finds the message complete.

Only AUTH LOGIN is offered, and only after TLS (for --tls none: at once); mail is accepted only
from a logged-in user. With --no-auth the server offers no AUTH at all and accepts mail from
anyone, as a badly set-up relay would.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, path)


class Recorder:
    def __init__(self, folder, no_auth):
        self.folder = folder
        self.no_auth = no_auth
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            responses = [line for line in responses if not line[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.folder, str(self.count))
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": login,
        }
        write_atomically(stem + ".eml", envelope.original_content)
        write_atomically(stem + ".json", json.dumps(record).encode())
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls", choices=["starttls", "implicit", "none"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    args = parser.parse_args()

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if not ok:
            return AuthResult(success=False, handled=False)  # aiosmtpd then answers 535
        return AuthResult(success=True, auth_data=auth_data)

    recorder = Recorder(args.dir, args.no_auth)

    async def serve():
        loop = asyncio.get_running_loop()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen()

        def session():
            return SMTP(
                recorder,
                hostname="localhost",
                tls_context=context if args.tls == "starttls" else None,
                require_starttls=args.tls == "starttls",
                auth_required=not args.no_auth,
#aiosmtpd sees TLS only when it came by STARTTLS.
                auth_require_tls=args.tls == "starttls",
                auth_exclude_mechanism=["PLAIN"],
                authenticator=authenticate,
                loop=loop,
            )

        server = await loop.create_server(
            session, sock=listener, ssl=context if args.tls == "implicit" else None)
        write_atomically(os.path.join(args.dir, "port"), str(listener.getsockname()[1]).encode())
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
