#!/usr/bin/python3
"""A fake push server for the push client's tests; it can also be started by hand.

  push_server.py --host 127.0.0.1 --port 443 --cert CERT --key KEY --control SOCKET

One TLS port serves the service base-URL look-up ("/wbz/v1/apps/me/baseUrls/<service>"),
the server-address look-up ("/qz/serveraddr", "/qz/serveraddr?version=1.1") and the push
websocket ("/qz/pushNotification", subprotocol "qz-pushpacket"). The port is printed on
the first line of standard output.

The control socket (a Unix stream socket) takes one JSON object per line and answers one
JSON line. Commands:
  {"cmd":"set", <key>: <value>...}   change behaviour (keys below); answers {"ok":true}
  {"cmd":"notify","onlineId":ID,"dataType":T,"data":{...}}  sends a notification to the
                                      connection that bound ID; {"ok":false} when none did;
                                      addressed to account id 2 and online id ID unless
                                      "toAccountId" / "toOnlineId" name others
  {"cmd":"close"}                     closes every push connection (server-initiated)
  {"cmd":"stall","pings":N}           stops reading every push connection and sends it N
                                      pings (default 100000) that it never reads the
                                      pongs of
  {"cmd":"unread"}                    {"unread":N}: bytes waiting unread in the connections
  {"cmd":"log"}                       {"log":[...]}: what the server saw, oldest first
  {"cmd":"bound"}                     {"bound":{ID: "active"|"sleep"}}
Behaviour keys:
  baseUrlStatus, baseUrlBody          answer of the base-URL look-up (body a JSON text)
  addrStatus, addrBody                answer of the server-address look-up
  wsStatus, wsRetry                   a status other than 101 refuses the websocket, with
                                      "X-QZ-RETRY-INTERVAL: wsRetry" when given
  active, sleep                       "X-QZ-ACTIVE" / "X-QZ-SLEEP" of the 101 response
                                      (null: header absent)
  returnCodes                         {"<method>": code} or {"<method>:<onlineId>": code}
  retryInterval                       added to every control response when not null
  silent                              true: control requests are never answered
  hangLookups                         true: the two look-ups are never answered
  tokens                              the access tokens the server accepts (null: any):
                                      a look-up or handshake with another bearer token is
                                      answered 401 with an "error" object, a bind or change
                                      of status whose "auth" is another token gets the
                                      return code tokenReturnCode
  tokenReturnCode                     return code of a packet with a refused token
The log also records every websocket ping the server answers ({"kind":"ping"}).
For example, by hand:
  echo '{"cmd":"notify","onlineId":"alice","dataType":"qz:service:remoteDownload:new","data":{"x":1}}' \
    | socat - UNIX-CONNECT:/tmp/push.ctl
"""
import argparse
import array
import asyncio
import fcntl
import http
import json
import os
import socket
import ssl
import sys
import termios

import websockets
import websockets.legacy.server

state = {
    "baseUrlStatus": 200,
    "baseUrlBody": None,
    "addrStatus": 200,
    "addrBody": None,
    "wsStatus": 101,
    "wsRetry": None,
    "active": None,
    "sleep": None,
    "returnCodes": {},
    "retryInterval": None,
    "silent": False,
    "hangLookups": False,
    "tokens": None,
    "tokenReturnCode": 0x201001,
}
# "error"."code" of the 401 answer to a refused bearer token
TOKEN_ERROR_CODE = 0x201001
log = []
connections = set()
bound = {}  # online id -> (status, connection)


def http_answer(status, body):
    return (http.HTTPStatus(status), [("Content-Type", "application/json")], body.encode())


def token_accepted(token):
    return state["tokens"] is None or token in state["tokens"]


def bearer_accepted(auth):
    return bool(auth) and auth.startswith("Bearer ") and token_accepted(auth[len("Bearer "):])


def token_refused(kind, auth):
    log.append({"kind": "refused", "what": kind, "auth": auth})
    body = json.dumps({"error": {"code": TOKEN_ERROR_CODE, "message": "invalid access token"}})
    return http_answer(401, body)


async def process_request(path, headers):
    auth = headers.get("Authorization")
    if state["hangLookups"] and (path.startswith("/wbz/v1/apps/") or path.startswith("/qz/serveraddr")):
        log.append({"kind": "hang", "path": path})
        await asyncio.Future()  # never answered; ends when the client goes
    if path.startswith("/wbz/v1/apps/"):
        log.append({"kind": "baseUrl", "path": path, "auth": auth})
        if not bearer_accepted(auth):
            return token_refused("baseUrl", auth)
        body = state["baseUrlBody"]
        if body is None:
            body = json.dumps({"url": "https://" + headers.get("Host", "").split(":")[0]})
        return http_answer(state["baseUrlStatus"], body)
    if path.startswith("/qz/serveraddr"):
        log.append({"kind": "serverAddr", "path": path, "auth": auth})
        if not bearer_accepted(auth):
            return token_refused("serverAddr", auth)
        body = state["addrBody"]
        if body is None:
            body = json.dumps({"fqdn": headers.get("Host", "").split(":")[0]})
        return http_answer(state["addrStatus"], body)
    if path == "/qz/pushNotification":
        log.append({"kind": "open", "auth": auth,
                    "version": headers.get("X-QZ-PROTOCOL-VERSION"),
                    "reconnection": headers.get("X-QZ-RECONNECTION"),
                    "protocol": headers.get("Sec-WebSocket-Protocol")})
        if state["wsStatus"] != 101:
            extra = [] if state["wsRetry"] is None else [("X-QZ-RETRY-INTERVAL", str(state["wsRetry"]))]
            return (http.HTTPStatus(state["wsStatus"]), extra, b"")
        if not bearer_accepted(auth):
            return token_refused("open", auth)
        return None
    return (http.HTTPStatus.NOT_FOUND, [], b"")


def extra_headers(path, headers):
    out = []
    if state["active"] is not None:
        out.append(("X-QZ-ACTIVE", state["active"]))
    if state["sleep"] is not None:
        out.append(("X-QZ-SLEEP", state["sleep"]))
    return out


def return_code(method, online_id):
    codes = state["returnCodes"]
    return codes.get("%d:%s" % (method, online_id), codes.get(str(method), 0))


class PushProtocol(websockets.legacy.server.WebSocketServerProtocol):
    """Logs the pings (keep-alive) that it answers."""

    async def pong(self, data=b""):
        log.append({"kind": "ping"})
        await super().pong(data)


async def push_handler(ws, path):
    connections.add(ws)
    try:
        async for message in ws:
            log.append({"kind": "packet", "text": message if isinstance(message, str) else message.decode()})
            try:
                packet = json.loads(message)
            except ValueError:
                continue
            if not isinstance(packet, dict):
                continue
            method = packet.get("method")
            online_id = packet.get("onlineId", "")
            if method not in (1001, 1002, 1003):
                continue
            rc = return_code(method, online_id)
            auth = packet.get("auth")
            token = auth.get("accessToken") if isinstance(auth, dict) else None
            if method in (1001, 1003) and not token_accepted(token):
                log.append({"kind": "refused", "what": "packet", "auth": token})
                rc = state["tokenReturnCode"]
            if rc == 0:
                if method == 1001:
                    bound[online_id] = ("sleep", ws)  # a bound user sleeps until changed
                elif method == 1002:
                    bound.pop(online_id, None)
                elif method == 1003:
                    bound[online_id] = (packet.get("status", "active"), ws)
            if state["silent"]:
                continue
            answer = {"version": "1.1", "method": method, "onlineId": online_id,
                      "tranId": packet.get("tranId", ""), "returnCode": rc}
            if state["retryInterval"] is not None:
                answer["retryInterval"] = state["retryInterval"]
            await ws.send(json.dumps(answer, separators=(",", ":")))
    except websockets.ConnectionClosed:
        pass
    finally:
        connections.discard(ws)
        for key in [k for k, v in bound.items() if v[1] is ws]:
            del bound[key]


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            cmd = json.loads(line)
            answer = await run_command(cmd)
        except Exception as e:  # a bad command is answered, never fatal
            answer = {"ok": False, "error": str(e)}
        writer.write((json.dumps(answer) + "\n").encode())
        await writer.drain()
    writer.close()


async def run_command(cmd):
    name = cmd.get("cmd")
    if name == "set":
        for key, value in cmd.items():
            if key != "cmd":
                if key not in state:
                    return {"ok": False, "error": "unknown key " + key}
                state[key] = value
        return {"ok": True}
    if name == "notify":
        target = bound.get(cmd["onlineId"])
        if target is None:
            return {"ok": False, "error": "not bound"}
        packet = {"version": "1.1", "method": 3001, "onlineId": cmd["onlineId"],
                  "dataType": cmd.get("dataType", "qz:service:remoteDownload:new"),
                  "from": {"accountId": 1, "onlineId": "server", "platform": "ZUK", "opt": "aaaa"},
                  "to": {"accountId": cmd.get("toAccountId", 2), "onlineId": cmd.get("toOnlineId", cmd["onlineId"]),
                         "platform": "ZUK"},
                  "body": {"data": cmd.get("data", {})}}
        await target[1].send(json.dumps(packet, separators=(",", ":")))
        return {"ok": True}
    if name == "send":  # a raw text message to every connection
        for ws in list(connections):
            await ws.send(cmd["text"])
        return {"ok": True}
    if name == "stall":
        # Stops reading every connection and floods it with pings: a client that answers
        # each with a pong soon has no room left to send.
        pings = int(cmd.get("pings", 100000))
        flood = (b"\x89\x7d" + b"p" * 125) * pings
        for ws in list(connections):
            sock = ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            ws.transport.pause_reading()
            ws.transport.write(flood)
        return {"ok": True}
    if name == "unread":  # bytes waiting in the connections' receive queues
        total = 0
        for ws in list(connections):
            sock = ws.transport.get_extra_info("socket")
            buf = array.array("i", [0])
            fcntl.ioctl(sock.fileno(), termios.FIONREAD, buf)
            total += buf[0]
        return {"unread": total}
    if name == "close":
        for ws in list(connections):
            asyncio.ensure_future(ws.close())  # the closing handshake goes on without the caller
        return {"ok": True}
    if name == "log":
        return {"log": log}
    if name == "bound":
        return {"bound": {k: v[0] for k, v in bound.items()}}
    return {"ok": False, "error": "unknown command"}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if os.path.exists(args.control):
        os.unlink(args.control)
    await asyncio.start_unix_server(control, path=args.control)
    server = await websockets.serve(push_handler, args.host, args.port, ssl=ctx, subprotocols=["qz-pushpacket"],
                                    process_request=process_request, extra_headers=extra_headers,
                                    ping_interval=None, create_protocol=PushProtocol)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
