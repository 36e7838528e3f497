#!/usr/bin/python3
"""A local OAuth 2.0 authorization server for the sign-in tests, on a free loopback port, HTTPS
only (a certificate from the test authority).

    oauth_server.py --dir DIR --cert C --key K --client-id ID [--client-secret S]
                    [--access-lifetime SECONDS] [--rotate-refresh-tokens] [--port N]

Writes the port it listens on to DIR/port, and one line per request to standard output: method,
path and outcome, never a query, a form, a code or a token.

  GET  /authorize    the sign-in page of an authorization request (code flow, PKCE S256 only,
                     redirect to http://127.0.0.1:<any port>/... only, as for installed apps)
  POST /authorize    the page's form: decision=allow with a username → a redirect with a code and
                     the state; decision=deny → a redirect with error=access_denied
  POST /token        grant_type=authorization_code (the code once, within a minute, with the
                     request's redirect_uri and the verifier of its challenge) or refresh_token;
                     errors as RFC 6749 section 5.2 (invalid_grant for a used, expired, revoked or
                     unknown code or refresh token, invalid_client for a wrong id or secret)
  POST /introspect   token=... → {"active": true, "username": ..., ...} or {"active": false}
                     (RFC 7662; what Dovecot's oauth2 passdb asks with introspection_mode = post)

and, for the tests only:

  POST /control/grant?user=U     tokens for U as if U had signed in: {"access_token", ...}
  POST /control/expire[?user=U]  every access token (of U) expires now
  POST /control/revoke[?user=U]  every refresh token (of U) is revoked
  GET  /control/stats            {"authorization_code": n, "refresh_token": n, "introspect": n}
"""
import argparse
import base64
import hashlib
import html
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse

CODE_LIFETIME = 60


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, path)


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def loopback_redirect(uri):
    """An installed app's redirect (RFC 8252 section 7.3): plain http to 127.0.0.1, any port."""
    parts = urllib.parse.urlsplit(uri)
    return parts.scheme == "http" and parts.hostname == "127.0.0.1" and not parts.fragment


class Grants:
    """Codes, access tokens and refresh tokens, each a random text mapped to what it grants."""

    def __init__(self, access_lifetime, rotate):
        self.lock = threading.Lock()
        self.access_lifetime = access_lifetime
        self.rotate = rotate
        self.codes = {}
        self.access = {}
        self.refresh = {}
        self.stats = {"authorization_code": 0, "refresh_token": 0, "introspect": 0}

    def issue_code(self, request, user):
        code = "code-" + secrets.token_urlsafe(24)
        with self.lock:
            self.codes[code] = dict(request, user=user, expires=time.time() + CODE_LIFETIME)
        return code

    def issue_tokens(self, user, scope, refresh_token=None):
        """A new access token, and a new refresh token unless one is kept."""
        access_token = "at-" + secrets.token_urlsafe(32)
        with self.lock:
            self.access[access_token] = {
                "user": user, "scope": scope, "expires": time.time() + self.access_lifetime}
            reply = {"access_token": access_token, "token_type": "Bearer",
                     "expires_in": self.access_lifetime, "scope": scope}
            if refresh_token is None:
                refresh_token = "rt-" + secrets.token_urlsafe(32)
                self.refresh[refresh_token] = {"user": user, "scope": scope}
                reply["refresh_token"] = refresh_token
        return reply

    def redeem_code(self, code, client_id, redirect_uri, verifier):
        with self.lock:
            grant = self.codes.pop(code, None)  # a code is good for one try
        if (grant is None or grant["expires"] < time.time() or grant["client_id"] != client_id
                or grant["redirect_uri"] != redirect_uri or not verifier
                or s256(verifier) != grant["code_challenge"]):
            return None
        return grant

    def use_refresh_token(self, token):
        with self.lock:
            grant = self.refresh.get(token)
            if grant is not None and self.rotate:
                del self.refresh[token]
        if grant is None:
            return None
        return self.issue_tokens(grant["user"], grant["scope"],
                                 None if self.rotate else token)

    def introspect(self, token):
        with self.lock:
            self.stats["introspect"] += 1
            grant = self.access.get(token)
        if grant is None or grant["expires"] <= time.time():
            return {"active": False}
        return {"active": True, "username": grant["user"], "scope": grant["scope"],
                "exp": int(grant["expires"]), "token_type": "Bearer"}

    def expire(self, user):
        with self.lock:
            for grant in self.access.values():
                if user is None or grant["user"] == user:
                    grant["expires"] = 0

    def revoke(self, user):
        with self.lock:
            for token in [t for t, g in self.refresh.items() if user is None or g["user"] == user]:
                del self.refresh[token]

    def count(self, grant_type):
        with self.lock:
            self.stats[grant_type] += 1


PAGE = """<!DOCTYPE html>
<html lang="de"><head><meta charset="utf-8"><title>Testanmeldung</title></head>
<body><h1>Testanmeldung</h1><p>{client} möchte auf Ihr Postfach zugreifen ({scope}).</p>
<form method="post" action="/authorize">{hidden}
<label>Benutzer <input name="username" value="{user}"></label>
<button type="submit" name="decision" value="allow">Zulassen</button>
<button type="submit" name="decision" value="deny">Ablehnen</button>
</form></body></html>
"""

AUTHORIZE_FIELDS = ("response_type", "client_id", "redirect_uri", "scope", "state",
                    "code_challenge", "code_challenge_method", "login_hint")


def make_handler(args, grants):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *values):
            pass  # requests are logged by note(), without their queries

        def note(self, outcome):
            print(f"{self.command} {urllib.parse.urlsplit(self.path).path} {outcome}", flush=True)

        def reply(self, status, body, content_type="application/json", headers=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def reply_json(self, status, value):
            self.reply(status, json.dumps(value))

        def oauth_error(self, status, error, description):
            self.note(error)
            self.reply_json(status, {"error": error, "error_description": description})

        def redirect(self, uri, params):
            self.reply(302, "", "text/plain",
                       [("Location", uri + "?" + urllib.parse.urlencode(params))])

        def form(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            return dict(urllib.parse.parse_qsl(body, keep_blank_values=True))

        def query(self):
            query = urllib.parse.urlsplit(self.path).query
            return dict(urllib.parse.parse_qsl(query, keep_blank_values=True))

        # ---- authorization endpoint ----

        def check_request(self, request):
            """None when the request may redirect; else the reason it may not."""
            if request.get("client_id") != args.client_id:
                return "unknown client"
            if not loopback_redirect(request.get("redirect_uri", "")):
                return "redirect_uri is not a loopback address"
            return None

        def authorization_error(self, request):
            if request.get("response_type") != "code":
                return "unsupported_response_type"
            if request.get("code_challenge_method") != "S256" or not request.get("code_challenge"):
                return "invalid_request"
            if not request.get("scope") or not request.get("state"):
                return "invalid_request"
            return None

        def authorize_page(self):
            request = self.query()
            refusal = self.check_request(request)
            if refusal:
                self.note("refused: " + refusal)
                return self.reply(400, refusal, "text/plain; charset=utf-8")
            error = self.authorization_error(request)
            if error:
                self.note(error)
                return self.redirect(request["redirect_uri"],
                                     {"error": error, "state": request.get("state", "")})
            hidden = "".join(
                f'<input type="hidden" name="{name}" value="{html.escape(request[name])}">'
                for name in AUTHORIZE_FIELDS if name in request)
            page = PAGE.format(client=html.escape(request["client_id"]),
                               scope=html.escape(request["scope"]), hidden=hidden,
                               user=html.escape(request.get("login_hint", "")))
            self.note("page")
            self.reply(200, page, "text/html; charset=utf-8")

        def authorize_decision(self):
            request = self.form()
            refusal = self.check_request(request)
            if refusal:
                self.note("refused: " + refusal)
                return self.reply(400, refusal, "text/plain; charset=utf-8")
            error = self.authorization_error(request)
            if not error and request.get("decision") != "allow":
                error = "access_denied"
            if not error and not request.get("username"):
                error = "invalid_request"
            if error:
                self.note(error)
                return self.redirect(request["redirect_uri"],
                                     {"error": error, "state": request.get("state", "")})
            code = grants.issue_code(request, request["username"])
            self.note("code issued")
            self.redirect(request["redirect_uri"], {"code": code, "state": request["state"]})

        # ---- token endpoint ----

        def token(self):
            form = self.form()
            if form.get("client_id") != args.client_id or (
                    args.client_secret and form.get("client_secret") != args.client_secret):
                return self.oauth_error(401, "invalid_client", "Client authentication failed.")
            grant_type = form.get("grant_type")
            if grant_type == "authorization_code":
                grants.count(grant_type)
                grant = grants.redeem_code(form.get("code", ""), form["client_id"],
                                           form.get("redirect_uri", ""),
                                           form.get("code_verifier", ""))
                if grant is None:
                    return self.oauth_error(400, "invalid_grant",
                                            "The code is invalid, expired or already used.")
                self.note("tokens issued")
                return self.reply_json(200, grants.issue_tokens(grant["user"], grant["scope"]))
            if grant_type == "refresh_token":
                grants.count(grant_type)
                reply = grants.use_refresh_token(form.get("refresh_token", ""))
                if reply is None:
                    return self.oauth_error(400, "invalid_grant",
                                            "The refresh token has been revoked or has expired.")
                self.note("tokens refreshed")
                return self.reply_json(200, reply)
            self.oauth_error(400, "unsupported_grant_type", "Only code and refresh_token.")

        def introspect(self):
            result = grants.introspect(self.form().get("token", ""))
            self.note("active" if result["active"] else "inactive")
            self.reply_json(200, result)

        # ---- control ----

        def control(self, action):
            user = self.query().get("user")
            if action == "grant" and user:
                self.note("granted")
                return self.reply_json(200, grants.issue_tokens(user, "mail"))
            if action == "expire":
                grants.expire(user)
            elif action == "revoke":
                grants.revoke(user)
            else:
                return self.reply(404, "unknown control", "text/plain")
            self.note(action)
            self.reply_json(200, {"ok": True})

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/authorize":
                return self.authorize_page()
            if path == "/control/stats":
                with grants.lock:
                    return self.reply_json(200, grants.stats)
            self.reply(404, "not found", "text/plain")

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/authorize":
                return self.authorize_decision()
            if path == "/token":
                return self.token()
            if path == "/introspect":
                return self.introspect()
            if path.startswith("/control/"):
                return self.control(path[len("/control/"):])
            self.reply(404, "not found", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--client-secret", default="")
    parser.add_argument("--access-lifetime", type=int, default=3600)
    parser.add_argument("--rotate-refresh-tokens", action="store_true")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    args = parser.parse_args()

    grants = Grants(args.access_lifetime, args.rotate_refresh_tokens)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args, grants))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    write_atomically(os.path.join(args.dir, "port"), str(server.server_address[1]).encode())
    server.serve_forever()


if __name__ == "__main__":
    main()
