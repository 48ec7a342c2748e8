#!/usr/bin/python3
"""The fake platform servers beside the service process, and a user for them.

As a module (the process tests) or from the command line (scripts/run.sh):

  platform_peers.py prepare HOST_ROOT --tools DIR [--online-id wake_user]
      writes into a host root made by oxa-mkroot what the account manager and the push
      client need to reach the fake servers: the key store entries of the platform domain
      "platform.test" and of the manager's clients, the network environment "np" in the
      registry (of a non-retail unit whose update checks are off), the host map
      ("auth.np.platform.test" at 10.78.0.1, the push server "wbz.np.platform.test" at
      10.78.0.2), server certificates issued under the host
      root's CA list, and one local user written by oxa-account whose refresh token the
      fake authorization server answers with that user's identity (the first home user
      of the root, 0x10000001, with the account id 81985529216486895 its registry holds).
      For the companion wake: the user's secondary account id "m-wake_user" (the
      credential of auth-type C; the fake authorization server gives the user the same
      one), registration slot 1 with the code 12345678 (auth-type
      R) for that user and the router's hardware address 02:78:00:00:00:01 as its
      device, and the wake switch of client type vr on.
  platform_peers.py start HOST_ROOT NAMESPACE
      starts the fake authorization server on 10.78.0.1:443 and the fake push server on
      10.78.0.2:443 inside NAMESPACE (whose interface must hold both addresses); the push
      server's control socket is HOST_ROOT/run/push.ctl. Runs until killed.
  platform_peers.py notify HOST_ROOT [--online-id wake_user] [--data-type T]
                    [--to-account-id N] [--to-online-id ID]
      asks the fake push server to send a notification (by default
      "qz:service:wakeup:vorrenta") on the push connection that bound the online id,
      addressed to that user's account id and online id unless others are given.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

import peer_processes

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../../.."))
AUTH_SERVER = os.path.join(SOURCE, "qz/libsrc/qz_common/qzext/http/tests/auth_server.py")
PUSH_SERVER = os.path.join(SOURCE, "qz/qor_core/qz_push/core/tests/push_server.py")

AUTH_ADDRESS, PUSH_ADDRESS = "10.78.0.1", "10.78.0.2"
AUTH_HOST, PUSH_HOST = "auth.np.platform.test", "wbz.np.platform.test"
# The first home user of a root made by oxa-mkroot, with the account id its registry holds.
USER_ID, ACCOUNT_ID, ONLINE_ID = 0x10000001, 0x0123456789abcdef, "wake_user"
ENV_KEY = 0x3d9d276c  # the registry's network environment name
REGION_KEY = 0x2f447ea1  # the unit's region code
# The registry keys of the second home user's id and account id (8 bytes, little-endian).
USER2_ID_KEY, USER2_ACCOUNT_KEY = 0xab9c21ee, 0x2a4578a1
# The companion wake: registration slot 1 (code, user, device), the wake switch of client
# type vr; the code and the user's secondary account id a companion proves the user with;
# the hardware address of the router's end of the link (scripts/run.sh gives it the
# router's "peer0"), registered as the companion's device.
SLOT1_CODE_KEY, SLOT1_USER_KEY, SLOT1_DEVICE_KEY = 0x666d2fc4, 0x3ca0f1a5, 0x43ec2fc4
WAKE_SWITCH_VR_KEY = 0x6c457da1
REGISTRATION_CODE = 12345678
M_ACCOUNT_ID = "m-" + ONLINE_ID  # "m-" and the online id, as the fake authorization server has it
ROUTER_MAC = "02:78:00:00:00:01"

# The manager's clients and the secrets the fake authorization server expects of them.
KEYS = {
    "qz.platform_domain": "platform.test",
    "qz.host.auth": "auth",
    "qz.host.ticket": "auth",
    "qz.host.userinfo": "auth",
    "qz.host.wbz": "wbz",
    "qz.oauth.client_id": "tool-client",
    "qz.oauth.client_secret": "tool-secret",
    "qz.client.dak.id": "00000000-0000-0000-0000-000000000000",
    "qz.client.dak.secret": "shell-secret-0001",
    "qz.client.oxa.id": "1e7c2d90-5f3b-4e8a-b61d-0c9f3e7a5b18",
    "qz.client.oxa.secret.development": "oxa-dev-secret-02",
    "qz.client.oxa.secret.production": "oxa-prod-secret-03",
}


def run(argv, env=None):
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s -> %d: %s" % (" ".join(argv), r.returncode, r.stdout))
    return r.stdout


def prepare(root, tools, user_id=USER_ID, account_id=ACCOUNT_ID, online_id=ONLINE_ID, registry=None):
    """registry: further registry lines by key ({key: "type value"})."""
    env = dict(os.environ, OXA_HOST_ROOT=root)
    keystore = os.path.join(root, "run/keystore")
    with open(keystore) as f:
        present = {line.split(" ", 1)[0] for line in f if not line.startswith("#")}
    with open(keystore, "a") as f:
        for name, value in KEYS.items():
            if name not in present:
                f.write("%s = %s\n" % (name, value.encode().hex()))
    # The registry with the environment "np".
    db = os.path.join(root, "dev/da0x13.crypt/settings/system.oxa")
    changes = dict(registry or {})
    changes[ENV_KEY] = "str:17 np"
    # A non-retail unit (region code 385): its update service skips the system check the
    # account manager asks for before each token exchange, unless the registry switches
    # checks on (a test that serves an update list sets the switch and the list's URL).
    changes.setdefault(REGION_KEY, "int 385")
    changes.setdefault(SLOT1_CODE_KEY, "int %d" % REGISTRATION_CODE)
    changes.setdefault(SLOT1_USER_KEY, "int %d" % user_id)
    changes.setdefault(SLOT1_DEVICE_KEY, "bin " + ROUTER_MAC.replace(":", ""))
    changes.setdefault(WAKE_SWITCH_VR_KEY, "int 1")
    table = [l for l in run([os.path.join(tools, "oxa-registry"), "dump", db], env).splitlines()
             if l.startswith("0x") and int(l.split(" ", 1)[0], 16) not in changes]
    table += ["0x%08x %s" % (key, value) for key, value in changes.items()]
    path = os.path.join(root, "run/registry-table")
    with open(path, "w") as f:
        f.write("\n".join(table) + "\n")
    run([os.path.join(tools, "oxa-settings"), "write", "--keystore", keystore, path, db], env)
    with open(os.path.join(root, "etc/hosts"), "a") as f:
        f.write("%s %s\n%s %s\n" % (AUTH_ADDRESS, AUTH_HOST, PUSH_ADDRESS, PUSH_HOST))
    for index, host in ((0, AUTH_HOST), (1, PUSH_HOST)):
        run([os.path.join(tools, "oxa-calist"), "issue", root, str(index), host,
             os.path.join(root, "run/certs", host)], env)
    run([os.path.join(tools, "oxa-account"), "write", root, "0x%08x" % user_id, "--account-id", str(account_id),
         "--online-id", online_id, "--refresh-token", "info-id.%d.%s" % (account_id, online_id),
         "--m-account-id", "m-" + online_id], env)


def control_path(root):
    return os.path.join(root, "run/push.ctl")


def server_argv(root, namespace, which):
    """The command line of the fake authorization ("auth") or push ("push") server."""
    certs = os.path.join(root, "run/certs")
    if which == "auth":
        logs = os.path.join(root, "run/auth-server")
        os.makedirs(logs, exist_ok=True)
        return ["ip", "netns", "exec", namespace, "/usr/bin/python3", AUTH_SERVER, "--host", AUTH_ADDRESS,
                "--port", "443", "--log", logs, "--cert", os.path.join(certs, AUTH_HOST, "cert.pem"),
                "--key", os.path.join(certs, AUTH_HOST, "key.pem")]
    return ["ip", "netns", "exec", namespace, "/usr/bin/python3", PUSH_SERVER, "--host", PUSH_ADDRESS,
            "--port", "443", "--cert", os.path.join(certs, PUSH_HOST, "cert.pem"),
            "--key", os.path.join(certs, PUSH_HOST, "key.pem"), "--control", control_path(root)]


def start_server(root, namespace, which):
    """Starts one of the servers (server_argv); returns its process once it listens."""
    argv = server_argv(root, namespace, which)
    p = peer_processes.start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    try:
        first = p.stdout.readline().strip()  # the port, once it listens
        if first != "443":
            raise RuntimeError("%s did not come up: %r" % (argv[5], first))
    except BaseException:  # a stop (SIGTERM) while it comes up takes it along
        peer_processes.stop(p)
        raise
    return p


def start(root, namespace):
    """Starts both servers in the namespace; returns their processes (the authorization
    server's first) once they listen."""
    children = [start_server(root, namespace, "auth")]
    try:
        children.append(start_server(root, namespace, "push"))
    except BaseException:
        peer_processes.stop(children[0])
        raise
    return children


def control(root, command):
    """One command to the push server; its answer as an object."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(control_path(root))
        s.sendall((json.dumps(command) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)


def notify(root, online_id=ONLINE_ID, data_type="qz:service:wakeup:vorrenta", to_account_id=ACCOUNT_ID,
           to_online_id=None):
    command = {"cmd": "notify", "onlineId": online_id, "dataType": data_type, "toAccountId": to_account_id}
    if to_online_id is not None:
        command["toOnlineId"] = to_online_id
    return control(root, command)


def bound(root):
    return control(root, {"cmd": "bound"}).get("bound", {})


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("root")
    p.add_argument("--tools", required=True)
    p.add_argument("--online-id", default=ONLINE_ID)
    s = sub.add_parser("start")
    s.add_argument("root")
    s.add_argument("namespace")
    n = sub.add_parser("notify")
    n.add_argument("root")
    n.add_argument("--online-id", default=ONLINE_ID)
    n.add_argument("--data-type", default="qz:service:wakeup:vorrenta")
    n.add_argument("--to-account-id", type=int, default=ACCOUNT_ID)
    n.add_argument("--to-online-id")
    args = parser.parse_args()
    if args.what == "prepare":
        prepare(args.root, args.tools, online_id=args.online_id)
    elif args.what == "start":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # so that the servers go too
        children = start(args.root, args.namespace)
        print("fake platform servers up: authorization %s, push %s (control %s)" %
              (AUTH_ADDRESS, PUSH_ADDRESS, control_path(args.root)), flush=True)
        try:
            while all(c.poll() is None for c in children):
                time.sleep(1)
        finally:
            for c in children:
                peer_processes.stop(c)
    else:
        answer = notify(args.root, args.online_id, args.data_type, args.to_account_id, args.to_online_id)
        print(json.dumps(answer))
        return 0 if answer.get("ok") else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
