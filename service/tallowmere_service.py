#!/usr/bin/python3
"""Local stand-in for the Tallowmere service.

Serves the REST API and the signalling WebSocket ("/me") over HTTPS on one loopback port, with a
certificate from a local CA that it creates on first start, and keeps everything in memory.
A second loopback port (plain HTTP) carries controls for tests: route faults, raw frames, channel
closes, connection drops, pausing the listener, and the logs of requests and frames.

On start it prints one JSON line on stdout: {"port": P, "control_port": C, "ca": PATH}.
"""

import argparse
import asyncio
import base64
import contextlib
import datetime
import email.parser
import email.policy
import errno
import fcntl
import hashlib
import hmac
import ipaddress
import json
import logging
import os
import secrets
import signal
import ssl
import subprocess
import sys
import uuid

from aiohttp import WSMsgType, web

MAX_REQUEST_BYTES = 8 * 1024 * 1024
MAX_PICTURE_BYTES = 5 * 1024 * 1024
MAX_FRAME_BYTES = 1024 * 1024
MAX_TEXT_FIELD = 200
MAX_LOG_ENTRIES = 5000
SCRYPT = dict(n=2 ** 14, r=8, p=1, dklen=32)


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


def json_response(obj, status=200):
    return web.Response(text=compact(obj), status=status, content_type="application/json")


def error(status, message):
    return json_response({"error": message}, status)


# --- certificates -------------------------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ensure_certificates(state_dir):
    """Creates the local CA on first start, and a server certificate for loopback signed by it."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    key = os.path.join(state_dir, "server.key")
    pem = os.path.join(state_dir, "server.pem")
    old_umask = os.umask(0o077)
    try:
        with open(os.path.join(state_dir, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (os.path.exists(ca_key) and os.path.exists(ca_pem)):
                openssl("req", "-x509", "-new", "-nodes", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-keyout", ca_key + ".tmp", "-out", ca_pem + ".tmp", "-days", "3650",
                        "-subj", "/CN=Tallowmere local service CA",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
                os.replace(ca_key + ".tmp", ca_key)
                os.replace(ca_pem + ".tmp", ca_pem)
                for stale in (key, pem):
                    if os.path.exists(stale):
                        os.remove(stale)
            if not (os.path.exists(key) and os.path.exists(pem)):
                csr = os.path.join(state_dir, "server.csr")
                ext = os.path.join(state_dir, "server.ext")
                with open(ext, "w") as f:
                    f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                            "basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature\n"
                            "extendedKeyUsage=serverAuth\n")
                openssl("req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-keyout", key + ".tmp", "-out", csr, "-subj", "/CN=localhost")
                openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                        "-set_serial", "0x" + secrets.token_hex(16), "-days", "825",
                        "-extfile", ext, "-out", pem + ".tmp")
                os.replace(key + ".tmp", key)
                os.replace(pem + ".tmp", pem)
                os.remove(csr)
                os.remove(ext)
    finally:
        os.umask(old_umask)
    return ca_pem, pem, key


# --- state --------------------------------------------------------------------------------------

class Account:
    def __init__(self, name, email_address, password, account_id=None):
        self.id = account_id or uuid.uuid4().hex
        self.name = name
        self.email = email_address
        self.company = ""
        self.salt = secrets.token_bytes(16)
        self.password_hash = hashlib.scrypt(password.encode(), salt=self.salt, **SCRYPT)
        self.picture = None  # (bytes, content type)

    def check_password(self, password):
        candidate = hashlib.scrypt(password.encode(), salt=self.salt, **SCRYPT)
        return hmac.compare_digest(candidate, self.password_hash)

    def public(self):
        return {"id": self.id, "name": self.name, "email": self.email}

    def me(self):
        return {"id": self.id, "name": self.name, "email": self.email, "company": self.company}


class Channel:
    def __init__(self, ws, transport):
        self.ws = ws
        self.transport = transport
        self.user_id = None
        self.account_id = None  # the last user whose frame was accepted, kept after "byebye"
        self.close_code = None  # set by the test control that closes the channel


class Session:
    def __init__(self, owner, title, properties, join_with_video):
        self.id = uuid.uuid4().hex
        self.owner = owner
        self.title = title
        self.properties = properties
        self.join_with_video = join_with_video
        self.pending = []     # invited user ids that have neither joined nor rejected
        self.members = {}     # user id -> join payload, in join order
        self.departed = []    # user ids that were members and left, in the order they left


class Service:
    def __init__(self, args):
        self.version = args.api_version
        self.leave_grace = args.leave_grace
        self.capabilities = json.loads(args.capabilities)
        self.stun = {"host": args.stun_host, "port": args.stun_port}
        self.accounts = {}
        self.by_email = {}
        self.tokens = {}
        self.relations = {}       # relation id -> frozenset of two user ids
        self.invites = {}         # invite id -> dict
        self.notifications = {}   # user id -> list of dicts
        self.sessions = {}
        self.channels = set()
        self.request_log = []
        self.frame_log = []
        self.metrics = []
        self.recoveries = []
        self.rules = []
        self.join_rewrites = {}   # user id -> keys that replace those of the user's join message
        self.keep_logs = True
        self.state_file = args.persist
        self.dirty = False

    # saved state (accounts, tokens, contacts, invitations, notifications; never sessions)

    def changed(self):
        # Saved at once: a service that is killed keeps every account and token it handed out,
        # as a real one's database would.
        self.dirty = True
        self.save()

    def save(self):
        if not self.state_file or not self.dirty:
            return
        self.dirty = False
        state = {
            "accounts": [{"id": a.id, "name": a.name, "email": a.email, "company": a.company,
                          "salt": a.salt.hex(), "password_hash": a.password_hash.hex(),
                          "picture": None if a.picture is None else
                          [base64.b64encode(a.picture[0]).decode("ascii"), a.picture[1]]}
                         for a in self.accounts.values()],
            "tokens": self.tokens,
            "relations": {rid: sorted(members) for rid, members in self.relations.items()},
            "invites": self.invites,
            "notifications": self.notifications,
        }
        temporary = self.state_file + ".tmp"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as f:
            json.dump(state, f)
        os.replace(temporary, self.state_file)

    def load(self):
        if not self.state_file or not os.path.exists(self.state_file):
            return
        with open(self.state_file) as f:
            state = json.load(f)
        for saved in state.get("accounts", []):
            account = Account.__new__(Account)
            account.id = saved["id"]
            account.name = saved["name"]
            account.email = saved["email"]
            account.company = saved.get("company", "")
            account.salt = bytes.fromhex(saved["salt"])
            account.password_hash = bytes.fromhex(saved["password_hash"])
            picture = saved.get("picture")
            account.picture = None if not picture else (base64.b64decode(picture[0]), picture[1])
            self.accounts[account.id] = account
            self.by_email[account.email.strip().lower()] = account.id
        self.tokens = dict(state.get("tokens", {}))
        self.relations = {rid: frozenset(members) for rid, members in state.get("relations", {}).items()}
        self.invites = dict(state.get("invites", {}))
        self.notifications = dict(state.get("notifications", {}))

    # accounts and tokens

    def create_account(self, name, email_address, password, account_id=None):
        account = Account(name, email_address, password, account_id)
        self.accounts[account.id] = account
        self.by_email[email_address.strip().lower()] = account.id
        self.changed()
        return account

    @staticmethod
    def token_key(token):
        # Only a digest of each token is kept, so the service's records (and its saved state)
        # never hold a usable token.
        return hashlib.sha256(token.encode("utf-8", "surrogatepass")).hexdigest()

    def issue_token(self, user_id):
        token = secrets.token_urlsafe(32)
        self.tokens[self.token_key(token)] = user_id
        self.changed()
        return token

    def revoke_token(self, token):
        self.tokens.pop(self.token_key(token), None)
        self.changed()

    def account_for_token(self, token):
        if not isinstance(token, str) or not token or len(token) > 1024:
            return None
        return self.accounts.get(self.tokens.get(self.token_key(token)))

    def authenticate(self, request):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        return self.account_for_token(header[len("Bearer "):])

    # contacts

    def relation_between(self, a, b):
        pair = frozenset((a, b))
        for relation_id, members in self.relations.items():
            if members == pair:
                return relation_id
        return None

    def contacts_of(self, user_id):
        return [(rid, next(iter(m - {user_id}))) for rid, m in self.relations.items() if user_id in m]

    def connect(self, a, b, relation_id=None):
        existing = self.relation_between(a, b)
        if existing:
            return existing
        relation_id = relation_id or uuid.uuid4().hex
        self.relations[relation_id] = frozenset((a, b))
        self.changed()
        return relation_id

    def notify(self, user_id, notification):
        entry = {"id": uuid.uuid4().hex, "seen": False, "created_at": now_iso()}
        entry.update(notification)
        self.notifications.setdefault(user_id, []).append(entry)
        self.changed()
        return entry

    # presence

    def channels_of(self, user_id):
        return [c for c in self.channels if c.user_id == user_id]

    def presence(self, user_id):
        return "online" if self.channels_of(user_id) else "offline"

    def in_session(self, user_id):
        return any(user_id in s.members for s in self.sessions.values())

    # logs

    def record(self, log, entry):
        if not self.keep_logs and log is not self.metrics:
            return
        log.append(entry)
        if len(log) > MAX_LOG_ENTRIES:
            del log[: len(log) - MAX_LOG_ENTRIES]


# --- REST ---------------------------------------------------------------------------------------

async def read_json_object(request):
    try:
        body = json.loads((await request.read()).decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return body if isinstance(body, dict) else None


def text_field(body, key, required=True):
    value = body.get(key)
    if not isinstance(value, str) or len(value) > MAX_TEXT_FIELD:
        return None
    if required and not value.strip():
        return None
    return value


def authenticated(handler):
    async def wrapper(request):
        account = request.app["service"].authenticate(request)
        if account is None:
            return error(401, "invalid token")
        return await handler(request, account)
    return wrapper


async def version(request):
    # Public: the client's reachability watch asks for it whatever its token.
    return json_response({"version": request.app["service"].version})


@authenticated
async def client_capabilities(request, account):
    return json_response(request.app["service"].capabilities)


@authenticated
async def client_stun(request, account):
    return json_response(request.app["service"].stun)


async def signin(request):
    service = request.app["service"]
    body = await read_json_object(request)
    if body is None:
        return error(400, "malformed body")
    email_address = text_field(body, "email")
    password = body.get("password")
    if email_address is None or not isinstance(password, str) or not password:
        return error(400, "email and password are required")
    account = service.accounts.get(service.by_email.get(email_address.strip().lower()))
    if account is None or not account.check_password(password):
        return error(401, "invalid credentials")
    return json_response({"access": service.issue_token(account.id)})


async def signup(request):
    service = request.app["service"]
    body = await read_json_object(request)
    if body is None:
        return error(400, "malformed body")
    name = text_field(body, "name")
    email_address = text_field(body, "email")
    password = body.get("password")
    if name is None or email_address is None or "@" not in email_address \
            or not isinstance(password, str) or not password or len(password) > 1024:
        return error(400, "name, email and password are required")
    if email_address.strip().lower() in service.by_email:
        return error(400, "an account with this email exists")
    service.create_account(name, email_address.strip(), password)
    return json_response({})


async def recover(request):
    service = request.app["service"]
    body = await read_json_object(request)
    if body is None or text_field(body, "email") is None:
        return error(400, "email is required")
    # Answers alike for known and unknown addresses; nothing is mailed from here.
    service.record(service.recoveries, body["email"])
    return json_response({})


@authenticated
async def signout(request, account):
    service = request.app["service"]
    token = request.headers["Authorization"][len("Bearer "):]
    service.revoke_token(token)
    return json_response({})


@authenticated
async def get_me(request, account):
    return json_response(account.me())


@authenticated
async def patch_me(request, account):
    body = await read_json_object(request)
    if body is None:
        return error(400, "malformed body")
    changes = {}
    for key in ("name", "company"):
        if key in body:
            value = text_field(body, key, required=(key == "name"))
            if value is None:
                return error(400, "invalid " + key)
            changes[key] = value
    if not changes:
        return error(400, "nothing to change")
    for key, value in changes.items():
        setattr(account, key, value)
    return json_response(account.me())


@authenticated
async def post_picture(request, account):
    content_type = request.headers.get("Content-Type", "")
    if not content_type.startswith("multipart/form-data"):
        return error(400, "multipart form data expected")
    raw = await request.read()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + raw)
    if not message.is_multipart():
        return error(400, "malformed multipart body")
    for part in message.iter_parts():
        if part.get_param("name", header="content-disposition") != "picture":
            continue
        data = part.get_payload(decode=True) or b""
        mime = part.get_content_type()
        if not mime.startswith("image/") or not data or len(data) > MAX_PICTURE_BYTES:
            return error(400, "an image of at most 5 MiB is expected")
        account.picture = (data, mime)
        return json_response({})
    return error(400, "part \"picture\" missing")


async def user_picture(request):
    account = request.app["service"].accounts.get(request.match_info["user_id"])
    if account is None or account.picture is None:
        return error(404, "no picture")
    data, mime = account.picture
    return web.Response(body=data, content_type=mime, headers={"X-Content-Type-Options": "nosniff"})


async def dashboard_profile(request):
    return web.Response(text="<!doctype html><title>Tallowmere</title>"
                             "<p>The local service has no web dashboard. Edit your profile in the app.</p>",
                        content_type="text/html")


def contact_record(service, relation_id, other_id):
    other = service.accounts[other_id]
    return {"id": relation_id, "presence": service.presence(other_id),
            "in_session": service.in_session(other_id), "contact": other.public()}


@authenticated
async def get_contacts(request, account):
    service = request.app["service"]
    return json_response([contact_record(service, rid, other) for rid, other in service.contacts_of(account.id)])


@authenticated
async def post_invite(request, account):
    service = request.app["service"]
    body = await read_json_object(request)
    if body is None or text_field(body, "email") is None:
        return error(400, "email is required")
    target = service.accounts.get(service.by_email.get(body["email"].strip().lower()))
    if target is None:
        return error(404, "user not found")
    if target.id == account.id or service.relation_between(account.id, target.id):
        return error(400, "already a contact")
    for invite in service.invites.values():
        if invite["status"] == "pending" and {invite["from"]["id"], invite["to"]["id"]} == {account.id, target.id}:
            return json_response(invite)
    invite = {"id": uuid.uuid4().hex, "status": "pending",
              "from": {"id": account.id, "name": account.name}, "to": {"id": target.id, "name": target.name}}
    service.invites[invite["id"]] = invite
    service.notify(target.id, {"type": "invite:received", "status": "pending", "invite": dict(invite)})
    return json_response(invite)


def complete_invite_notifications(service, invite):
    for entry in service.notifications.get(invite["to"]["id"], []):
        if entry.get("type") == "invite:received" and entry.get("invite", {}).get("id") == invite["id"]:
            entry["status"] = "completed"
            entry["invite"]["status"] = invite["status"]


@authenticated
async def accept_invite(request, account):
    service = request.app["service"]
    invite = service.invites.get(request.match_info["invite_id"])
    if invite is None or invite["to"]["id"] != account.id or invite["status"] != "pending":
        return error(404, "no such invitation")
    invite["status"] = "accepted"
    service.connect(invite["from"]["id"], account.id)
    complete_invite_notifications(service, invite)
    service.notify(invite["from"]["id"], {"type": "invite:accepted", "status": "completed", "invite": dict(invite)})
    return json_response(invite)


@authenticated
async def delete_contact(request, account):
    """Ends a contact relation, or rejects a pending request, with the other user's id."""
    service = request.app["service"]
    other = request.match_info["user_id"]
    found = False
    relation_id = service.relation_between(account.id, other)
    if relation_id:
        del service.relations[relation_id]
        found = True
    for invite in service.invites.values():
        if invite["status"] == "pending" and invite["to"]["id"] == account.id and invite["from"]["id"] == other:
            invite["status"] = "rejected"
            complete_invite_notifications(service, invite)
            found = True
    return json_response({}) if found else error(404, "no such contact")


def notification_list(service, account, types=None):
    entries = service.notifications.get(account.id, [])
    if types:
        entries = [e for e in entries if str(e.get("type", "")).split(":")[0] in types]
    return entries


@authenticated
async def get_notifications(request, account):
    types = request.query.getall("type[]", [])
    return json_response(notification_list(request.app["service"], account, types))


@authenticated
async def notifications_seen(request, account):
    service = request.app["service"]
    for entry in service.notifications.get(account.id, []):
        entry["seen"] = True
    return json_response(notification_list(service, account, ["invite", "session"]))


@authenticated
async def delete_notification(request, account):
    entries = request.app["service"].notifications.get(account.id, [])
    for i, entry in enumerate(entries):
        if entry["id"] == request.match_info["notification_id"]:
            del entries[i]
            return json_response({})
    return error(404, "no such notification")


async def me(request):
    # REST and the signalling channel share the path; the upgrade header tells them apart.
    if request.headers.get("Upgrade", "").lower() == "websocket":
        return await signalling(request)
    return await get_me(request)


# --- signalling ---------------------------------------------------------------------------------

async def send_event(service, user_id, event, payload):
    text = compact({"event": event, "payload": payload})
    for channel in service.channels_of(user_id):
        try:
            await channel.ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass


async def signalling(request):
    service = request.app["service"]
    ws = web.WebSocketResponse(max_msg_size=MAX_FRAME_BYTES)
    await ws.prepare(request)
    channel = Channel(ws, request.transport)
    service.channels.add(channel)
    try:
        async for message in ws:
            if message.type == WSMsgType.TEXT:
                await handle_frame(service, channel, message.data)
        # A close asked for by the test control ends the loop above; the closing handshake must
        # carry the asked code, not the default one the framework would send on return.
        if channel.close_code is not None and not ws.closed:
            await ws.close(code=channel.close_code, message=b"")
            # The framework drops the connection right after a close it did not start from the
            # handler; let the client read the close frame and answer first, as a real server
            # would, so the client sees a closing handshake and not a lost connection.
            for _ in range(40):
                if channel.transport is None or channel.transport.is_closing():
                    break
                await asyncio.sleep(0.025)
    finally:
        service.channels.discard(channel)
        if channel.account_id is not None and not service.channels_of(channel.account_id):
            asyncio.ensure_future(leave_when_gone(service, channel.account_id))
    return ws


async def leave_when_gone(service, user_id):
    """A user whose channels all ended (a client that quit or crashed without leaving) leaves
    its sessions once the grace time has passed without a new channel (a reconnection)."""
    await asyncio.sleep(service.leave_grace)
    if service.channels_of(user_id) or user_id not in service.accounts:
        return
    account = service.accounts[user_id]
    for session in list(service.sessions.values()):
        if user_id in session.members or (user_id == session.owner and not session.members):
            await leave_session(service, account, {"session_id": session.id})


async def handle_frame(service, channel, text):
    entry = {"user_id": channel.user_id, "text": text, "accepted": False}
    service.record(service.frame_log, entry)
    try:
        frame = json.loads(text)
    except ValueError:
        return
    if not isinstance(frame, dict):
        return
    account = service.account_for_token(frame.get("token"))
    if account is None:
        return  # every frame must carry a valid token; others are dropped unanswered
    entry["accepted"] = True
    entry["user_id"] = account.id
    channel.account_id = account.id
    action = frame.get("action")
    payload = frame.get("payload", {})
    if not isinstance(payload, dict):
        payload = {}
    if action in ("hello", "reconnect"):
        channel.user_id = account.id
    elif action == "byebye":
        channel.user_id = None
        return
    if channel.user_id != account.id:
        channel.user_id = account.id
    handler = SESSION_ACTIONS.get(action)
    if handler:
        await handler(service, account, payload)


def invitation(session, inviter, properties):
    return {"session_id": session.id, "session_title": session.title,
            "invited_by": {"id": inviter.id, "name": inviter.name}, "properties": properties}


def missed(service, user_id, session):
    owner = service.accounts[session.owner]
    service.notify(user_id, {"type": "session:missed", "status": "completed",
                             "contact": {"contact_id": owner.id, "contact": {"name": owner.name}}})


async def create_session(service, account, payload):
    properties = payload.get("properties") if isinstance(payload.get("properties"), dict) else {}
    title = payload.get("title") if isinstance(payload.get("title"), str) else ""
    session = Session(account.id, title[:MAX_TEXT_FIELD], properties, payload.get("join_with_video"))
    invites = payload.get("invites") if isinstance(payload.get("invites"), list) else []
    for user_id in invites:
        # Only contacts can be called.
        if isinstance(user_id, str) and user_id in service.accounts and user_id != account.id \
                and service.relation_between(account.id, user_id) and user_id not in session.pending:
            session.pending.append(user_id)
    service.sessions[session.id] = session
    offer = invitation(session, account, properties)
    await send_event(service, account.id, "session_invitation", offer)
    for user_id in list(session.pending):
        if service.channels_of(user_id):
            await send_event(service, user_id, "session_invitation", offer)
        else:
            missed(service, user_id, session)


def session_for(service, payload):
    session_id = payload.get("session_id")
    return service.sessions.get(session_id) if isinstance(session_id, str) else None


async def join_session(service, account, payload):
    session = session_for(service, payload)
    if session is None or (account.id != session.owner and account.id not in session.pending
                           and account.id not in session.members):
        # A session that ended (or that this service never had, or lost in a restart), or one
        # this user has no place in any more: the client learns that it is over for it.
        session_id = payload.get("session_id")
        if isinstance(session_id, str) and len(session_id) <= MAX_TEXT_FIELD:
            await send_event(service, account.id, "session_cancelled", {"session_id": session_id})
        return
    if account.id in session.members:
        await rejoin_session(service, account, session)
        return
    if account.id in session.pending:
        session.pending.remove(account.id)
    joined = dict(payload)
    joined.update(service.join_rewrites.get(account.id, {}))
    joined["user_id"] = account.id
    joined["user_name"] = account.name
    earlier = list(session.members.items())
    session.members[account.id] = joined
    for member in session.members:
        await send_event(service, member, "participant_joined", joined)
    for member, their_join in earlier:
        await send_event(service, account.id, "participant_joined", their_join)


async def rejoin_session(service, account, session):
    """A member joins again, back on a new channel after losing its old one: it is told what it
    may have missed meanwhile. Its peers still hold it, so they are told nothing."""
    await send_event(service, account.id, "participant_joined", session.members[account.id])
    for member, their_join in list(session.members.items()):
        if member != account.id:
            await send_event(service, account.id, "participant_joined", their_join)
    for user_id in list(session.departed):
        if user_id not in session.members:
            await send_event(service, account.id, "participant_left", {"user_id": user_id})


async def leave_session(service, account, payload):
    session = session_for(service, payload)
    if session is None:
        return
    if account.id in session.members:
        del session.members[account.id]
        if account.id not in session.departed:
            session.departed.append(account.id)
        for member in session.members:
            await send_event(service, member, "participant_left", {"user_id": account.id})
    elif account.id != session.owner or session.members:
        return
    # The owner leaving before its own join (its echo lost) ends the session as well.
    if not session.members:
        for user_id in session.pending:
            await send_event(service, user_id, "session_cancelled", {"session_id": session.id})
            missed(service, user_id, session)
        del service.sessions[session.id]


async def reject_invitation(service, account, payload):
    session = session_for(service, payload)
    if session is None or account.id not in session.pending:
        return
    session.pending.remove(account.id)
    await send_event(service, session.owner, "session_invitation_rejected", {"user_id": account.id})


async def invite_to_session(service, account, payload):
    session = session_for(service, payload)
    user_id = payload.get("user_id")
    if session is None or account.id not in session.members or not isinstance(user_id, str):
        return
    if user_id not in service.accounts or user_id in session.members or user_id in session.pending \
            or not service.relation_between(account.id, user_id):
        return
    session.pending.append(user_id)
    properties = payload.get("properties") if isinstance(payload.get("properties"), dict) else session.properties
    await send_event(service, user_id, "session_invitation", invitation(session, account, properties))


async def report_metrics(service, account, payload):
    service.record(service.metrics, {"user_id": account.id, "metrics": payload})


SESSION_ACTIONS = {
    "create_session": create_session,
    "join_session": join_session,
    "leave_session": leave_session,
    "reject_invitation": reject_invitation,
    "invite_to_session": invite_to_session,
    "report_metrics": report_metrics,
}


# --- request log and faults ---------------------------------------------------------------------

@web.middleware
async def log_and_faults(request, handler):
    service = request.app["service"]
    try:
        body = await request.read()
    except web.HTTPException as too_large:
        return error(too_large.status, too_large.reason)
    entry = {"method": request.method, "path": request.raw_path,
             "headers": [[k, v] for k, v in request.headers.items()],
             "body": base64.b64encode(body).decode("ascii")}
    service.record(service.request_log, entry)

    for rule in list(service.rules):
        if rule.get("path") != request.path or rule.get("method") not in (None, request.method):
            continue
        if rule.get("user_id") is not None:
            account = service.authenticate(request)
            if account is None or account.id != rule["user_id"]:
                continue
        if rule.get("count") is not None:
            rule["count"] -= 1
            if rule["count"] <= 0:
                service.rules.remove(rule)
        action = rule.get("action")
        if action == "delay":
            await asyncio.sleep(float(rule.get("seconds", 1)))
        elif action == "fail":
            return error(int(rule.get("status", 500)), "failure injected")
        elif action == "drop":
            request.transport.abort()
            raise asyncio.CancelledError()
        elif action == "announce":
            # Headers promising a body of this length, then nothing for a while: a client that
            # only judges a reply by what has arrived keeps waiting.
            response = web.StreamResponse(status=int(rule.get("status", 200)))
            response.content_type = rule.get("content_type", "application/json")
            response.content_length = int(rule.get("length", 0))
            await response.prepare(request)
            await asyncio.sleep(float(rule.get("seconds", 30)))
            request.transport.abort()
            raise asyncio.CancelledError()
        elif action == "reply":
            if rule.get("seconds") is not None:
                await asyncio.sleep(float(rule["seconds"]))
            text = str(rule.get("body", "")) * int(rule.get("repeat", 1))
            return web.Response(text=text, status=int(rule.get("status", 200)),
                                content_type=rule.get("content_type", "application/json"))
        break
    response = await handler(request)
    if request.method != "GET":
        service.changed()
    return response


# --- controls -----------------------------------------------------------------------------------

async def control_body(request):
    try:
        body = await request.json()
    except ValueError:
        body = None
    return body if isinstance(body, dict) else {}


def target_channels(service, body):
    user_id = body.get("user_id")
    return [c for c in service.channels if user_id is None or c.user_id == user_id]


async def control_users(request):
    service = request.app["service"]
    body = await control_body(request)
    chosen = body.get("id")
    if chosen is not None and (not isinstance(chosen, str) or not chosen or chosen in service.accounts):
        return error(400, "the chosen id is taken or not a text")
    account = service.create_account(str(body.get("name", "")), str(body.get("email", "")),
                                     str(body.get("password", "")), chosen)
    return json_response({"id": account.id})


async def control_tokens(request):
    service = request.app["service"]
    body = await control_body(request)
    if body.get("user_id") not in service.accounts:
        return error(404, "unknown user")
    return json_response({"access": service.issue_token(body["user_id"])})


async def control_contacts(request):
    service = request.app["service"]
    body = await control_body(request)
    a, b = body.get("a"), body.get("b")
    if a not in service.accounts or b not in service.accounts:
        return error(404, "unknown user")
    chosen = body.get("id")
    if chosen is not None and (not isinstance(chosen, str) or not chosen or chosen in service.relations):
        return error(400, "the chosen id is taken or not a text")
    return json_response({"id": service.connect(a, b, chosen)})


async def control_notifications(request):
    service = request.app["service"]
    body = await control_body(request)
    if body.get("user_id") not in service.accounts or not isinstance(body.get("notification"), dict):
        return error(400, "user_id and notification expected")
    return json_response(service.notify(body["user_id"], body["notification"]))


async def control_route(request):
    service = request.app["service"]
    if request.method == "DELETE":
        service.rules.clear()
        return json_response({})
    service.rules.append(await control_body(request))
    return json_response({})


async def control_join_rewrite(request):
    # What the others are told of a user's endpoints, for a test that puts a relay between peers.
    service = request.app["service"]
    body = await control_body(request)
    user_id = str(body.get("user_id", ""))
    replace = body.get("replace")
    if isinstance(replace, dict) and replace:
        service.join_rewrites[user_id] = replace
    else:
        service.join_rewrites.pop(user_id, None)
    return json_response({})


async def control_frame(request):
    service = request.app["service"]
    body = await control_body(request)
    channels = target_channels(service, body)
    for channel in channels:
        await channel.ws.send_str(str(body.get("text", "")))
    return json_response({"sent": len(channels)})


async def control_close(request):
    service = request.app["service"]
    body = await control_body(request)
    channels = target_channels(service, body)
    code = int(body.get("code", 1000))
    for channel in channels:
        channel.close_code = code
        asyncio.ensure_future(channel.ws.close(code=code, message=b""))
    return json_response({"closed": len(channels)})


async def control_drop(request):
    service = request.app["service"]
    body = await control_body(request)
    channels = target_channels(service, body)
    for channel in channels:
        channel.transport.abort()
    return json_response({"dropped": len(channels)})


async def control_listening(request):
    body = await control_body(request)
    await request.app["listener"].set_listening(bool(body.get("listening", True)))
    return json_response({})


async def control_log(request):
    service = request.app["service"]
    log = service.request_log if request.path.endswith("requests") else service.frame_log
    if request.method == "DELETE":
        log.clear()
        return json_response({})
    return json_response(log)


async def control_state(request):
    service = request.app["service"]
    return json_response({
        "channels": sorted(str(c.user_id) for c in service.channels),
        "sessions": [{"id": s.id, "owner": s.owner, "pending": s.pending, "members": list(s.members)}
                     for s in service.sessions.values()],
        "metrics": service.metrics,
        "recoveries": service.recoveries,
    })


# --- start-up -----------------------------------------------------------------------------------

class PortInUse(Exception):
    """A port this service was asked to listen on is held by another program."""


@contextlib.contextmanager
def port_in_use_said(host, port, option):
    # Whoever started the service reads which port it is and what to do, not a traceback.
    try:
        yield
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        raise PortInUse(f"tallowmere_service: port {port} on {host} is in use by another program; stop "
                        f"that program or choose another port ({option} PORT, or {option} 0 for any free one)") from None


class Listener:
    """The service's listening socket, which tests may close and open again on the same port."""

    def __init__(self, handler, host, port, ssl_context):
        self.handler = handler
        self.host = host
        self.port = port
        self.ssl_context = ssl_context
        self.server = None

    async def set_listening(self, listening):
        if listening and self.server is None:
            loop = asyncio.get_running_loop()
            with port_in_use_said(self.host, self.port, "--port"):
                self.server = await loop.create_server(self.handler, self.host, self.port,
                                                       ssl=self.ssl_context, reuse_address=True)
            self.port = self.server.sockets[0].getsockname()[1]
        elif not listening and self.server is not None:
            self.server.close()
            await self.server.wait_closed()
            self.server = None


def build_app(service):
    app = web.Application(middlewares=[log_and_faults], client_max_size=MAX_REQUEST_BYTES)
    app["service"] = service
    app.router.add_get("/version", version)
    app.router.add_get("/client/capabilities", client_capabilities)
    app.router.add_get("/client/stun", client_stun)
    app.router.add_post("/auth/signin", signin)
    app.router.add_post("/auth/signup", signup)
    app.router.add_post("/auth/recover", recover)
    app.router.add_post("/auth/signout", signout)
    app.router.add_get("/me", me)
    app.router.add_patch("/me/", patch_me)
    app.router.add_patch("/me", patch_me)
    app.router.add_post("/me/picture", post_picture)
    app.router.add_get("/me/profile", dashboard_profile)
    app.router.add_get("/me/contacts", get_contacts)
    app.router.add_delete("/me/contacts/{user_id}", delete_contact)
    app.router.add_post("/me/invites", post_invite)
    app.router.add_post("/me/invites/{invite_id}/accept", accept_invite)
    app.router.add_get("/me/notifications", get_notifications)
    app.router.add_patch("/me/notifications/seen", notifications_seen)
    app.router.add_delete("/me/notifications/{notification_id}", delete_notification)
    app.router.add_get("/users/{user_id}/picture", user_picture)
    return app


def build_control_app(service, listener):
    # Raw frames for tests may be larger than any frame the client accepts.
    app = web.Application(client_max_size=4 * MAX_FRAME_BYTES)
    app["service"] = service
    app["listener"] = listener
    app.router.add_post("/control/users", control_users)
    app.router.add_post("/control/tokens", control_tokens)
    app.router.add_post("/control/contacts", control_contacts)
    app.router.add_post("/control/notifications", control_notifications)
    app.router.add_post("/control/route", control_route)
    app.router.add_delete("/control/route", control_route)
    app.router.add_post("/control/frame", control_frame)
    app.router.add_post("/control/join_rewrite", control_join_rewrite)
    app.router.add_post("/control/close", control_close)
    app.router.add_post("/control/drop", control_drop)
    app.router.add_post("/control/listening", control_listening)
    for path in ("/control/requests", "/control/frames"):
        app.router.add_get(path, control_log)
        app.router.add_delete(path, control_log)
    app.router.add_get("/control/state", control_state)
    return app


def loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


async def main(args):
    if not loopback(args.host):
        sys.exit("tallowmere_service: listens on loopback only")
    ca, cert, key = ensure_certificates(args.state_dir)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    service = Service(args)
    service.load()
    service.keep_logs = args.control_port is not None
    runner = web.AppRunner(build_app(service), access_log=None, handle_signals=False)
    await runner.setup()
    listener = Listener(runner.server, args.host, args.port, context)
    await listener.set_listening(True)

    control_runner = None
    control_port = None
    if args.control_port is not None:
        control_runner = web.AppRunner(build_control_app(service, listener), access_log=None,
                                       handle_signals=False)
        await control_runner.setup()
        control_site = web.TCPSite(control_runner, args.host, args.control_port)
        with port_in_use_said(args.host, args.control_port, "--control-port"):
            await control_site.start()
        control_port = control_site._server.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)

    async def keep_saved():
        while True:
            await asyncio.sleep(1)
            service.save()

    saver = asyncio.ensure_future(keep_saved())
    print(json.dumps({"port": listener.port, "control_port": control_port, "ca": ca}), flush=True)
    try:
        await stop.wait()
    finally:
        saver.cancel()
        service.save()
        await listener.set_listening(False)
        if control_runner:
            await control_runner.cleanup()
        await runner.cleanup()


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Local stand-in for the Tallowmere service")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443, help="HTTPS and WebSocket port (0: any free one)")
    parser.add_argument("--control-port", type=int, default=None,
                        help="plain HTTP port of the test controls (0: any free one); without it there are "
                             "no controls and no request or frame logs")
    parser.add_argument("--state-dir", default=os.path.join(
        os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share")), "tallowmere-service"),
        help="where the local CA and the server certificate are kept")
    parser.add_argument("--stun-host", default="127.0.0.1")
    parser.add_argument("--stun-port", type=int, default=3478)
    parser.add_argument("--capabilities", default='{"3.8.0": [2, 4]}')
    parser.add_argument("--api-version", default="1.0.0")
    parser.add_argument("--persist", default=None, metavar="FILE",
                        help="keep accounts, tokens, contacts and notifications in FILE across restarts "
                             "(default: in memory only)")
    parser.add_argument("--leave-grace", type=float, default=10.0,
                        help="seconds after a user's last channel ends before it leaves its sessions")
    parser.add_argument("--verbose", action="store_true")
    return parser.parse_args(argv)


if __name__ == "__main__":
    arguments = parse_args(sys.argv[1:])
    logging.basicConfig(level=logging.INFO if arguments.verbose else logging.CRITICAL)
    try:
        asyncio.run(main(arguments))
    except KeyboardInterrupt:
        pass
    except PortInUse as taken:
        print(taken, file=sys.stderr)
        sys.exit(2)
