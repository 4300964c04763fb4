"""SMTP sink for the mail tests: aiosmtpd on a free loopback port.

Prints "PORT <n>" when it listens, then writes every accepted message as msg-<k>.json into the
output folder: envelope sender and recipients, the raw message, and the AUTH mechanism and
credentials when the client authenticated. Every AUTH attempt adds its mechanism to auth.log.
Recipients containing "refuse" get 550, the login "refuse" gets 535.
Usage: smtp_sink.py OUTDIR [CERTFILE KEYFILE]   (with a certificate the server offers STARTTLS)
"""
import asyncio
import base64
import email
import email.header
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

outdir = sys.argv[1]
tls = None
if len(sys.argv) >= 4:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
count = 0


def authenticator(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(outdir, "auth.log"), "a") as f:
        f.write(mechanism + "\n")
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    if login == "refuse":
        return AuthResult(success=False, handled=False, message="535 5.7.8 Authentication credentials invalid")
    return AuthResult(success=True, auth_data={"mechanism": mechanism, "login": login, "password": password})


def parse(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    body, attachments = None, []
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_filename():
            attachments.append({"filename": part.get_filename(),
                                "content": base64.b64encode(part.get_payload(decode=True)).decode()})
        elif part.get_content_type() == "text/plain" and body is None:
            body = part.get_content().replace("\r\n", "\n")
    return {"subject": str(msg["Subject"]), "from": str(msg["From"]), "to": str(msg["To"]),
            "cc": None if msg["Cc"] is None else str(msg["Cc"]), "x_priority": msg["X-Priority"],
            "bcc": msg["Bcc"], "header_names": list(msg.keys()), "body": body, "attachments": attachments}


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if "refuse" in address:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("latin-1"),
            "auth": session.auth_data if session.authenticated else None,
            "tls": session.ssl is not None,
            "parsed": parse(envelope.original_content),
        }
        path = os.path.join(outdir, "msg-%d.json" % count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Handler(), hostname="sink.test", authenticator=authenticator, auth_require_tls=False,
                     tls_context=tls, require_starttls=False),
        host="127.0.0.1", port=0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
