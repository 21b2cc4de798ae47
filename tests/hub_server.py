#!/usr/bin/python3
"""A QWK hub for the tests of lobrax-call, on 127.0.0.1 at a free port.

It answers as the hub software's servers do: over FTP (pyftpdlib) the reply
is taken with STOR <ID>.rep (any case) and the packet given to RETR
<ID>.qwk, "550 No QWK packet created (no new messages)" when the hub has
none, the packet counting as delivered once its transfer completed; over
HTTP one script URL takes the reply as a POST body (200), gives the packet to
a GET (200, or 204 when none) and counts it delivered on POST ?received=<n>.

The hub directory DIR holds the packet waiting for the node (<ID>.QWK in any
case) and what the hub did:
  received/<n>.rep  each complete reply, in the order received
  rejected/<n>.rep  each reply that was cut short or is no zip
  delivered/<n>.qwk each packet the node took
  confirmed         one line per POST ?received=<n>
  requests          one line per HTTP request: its method and query
  logins            one line per FTP login
Packets in DIR/queue wait their turn: once the one in DIR is delivered, the
first of them (by name) is the next packet; two of the same bytes make a hub
that gives the same packet again.
Faults, each used once: faults/upload or faults/download holding
"drop <bytes>" (the connection is reset after that many bytes) or
"stall <bytes>" (the transfer stops there, DIR/stalled appears, and it goes
on once DIR/release exists) or "pause <bytes>" (it stops there for two
seconds); and for downloads only:
  "trickle <ms>"   one byte every <ms> milliseconds
  "slow <ms>"      512 bytes every <ms> milliseconds
  "endless 0"      bytes without end (HTTP: no Content-Length)
  "refuse <n>"     FTP: the next n RETRs answered "550 Permission denied."; HTTP: 500
                   with a page that says why
  "cut <bytes>"    the download ends after that many bytes, as if the
                   packet were no longer (FTP: 226, and the packet deleted)
and faults/list holding "big 0": the FTP listing is more than 1 MiB. Each
RETR adds a line to DIR/retr.
and over FTP, once the packet is sent (and deleted):
  "reply250 0"     "250" in place of "226 Transfer complete."
  "hangup 0"       the control connection reset in place of the 226
  "silent 0"       no completion reply at all
The FTP hub deletes its packet once its last byte is sent, as the hub
software does; only when the node's system threw away bytes it had not
read (a reset of the data connection where the close should be: the node
was killed with them in its buffers, where no program could have kept
them) does it keep the packet, which then comes again.

  hub_server.py --proto ftp|ftps|http|https --dir DIR --id ID --user U
                --password P --port-file FILE [--cert PEM]
  hub_server.py --make-cert PEM
"""
import argparse
import base64
import datetime
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zipfile

LIFETIME = 600  # seconds: the server never outlives a test by much

args = None
counter_lock = threading.Lock()


def next_name(sub, ext):
    """A new numbered name in DIR/sub."""
    d = os.path.join(args.dir, sub)
    os.makedirs(d, exist_ok=True)
    with counter_lock:
        n = 1
        while os.path.exists(os.path.join(d, "%d.%s" % (n, ext))):
            n += 1
        path = os.path.join(d, "%d.%s" % (n, ext))
        open(path, "wb").close()
        return path


def take_reply(path):
    """A received reply: kept when it is a whole zip, else rejected."""
    try:
        ok = zipfile.ZipFile(path).testzip() is None
    except Exception:
        ok = False
    os.replace(path, next_name("received" if ok else "rejected", "rep"))
    return ok


def packet():
    """The packet waiting for the node, or None; the next of the queue when
    the one before is delivered."""
    want = (args.id + ".qwk").lower()
    with counter_lock:
        for name in sorted(os.listdir(args.dir)):
            p = os.path.join(args.dir, name)
            if name.lower() == want and os.path.isfile(p):
                return p
        queue = os.path.join(args.dir, "queue")
        waiting = sorted(os.listdir(queue)) if os.path.isdir(queue) else []
        if not waiting:
            return None
        p = os.path.join(args.dir, args.id + ".QWK")
        os.replace(os.path.join(queue, waiting[0]), p)
        return p


def deliver(path):
    os.replace(path, next_name("delivered", "qwk"))


def take_fault(kind):
    """The armed fault for uploads or downloads, as (what, bytes), once."""
    p = os.path.join(args.dir, "faults", kind)
    try:
        what, n = open(p).read().split()
        os.remove(p)
        return what, int(n)
    except (OSError, ValueError):
        return None, 0


def slow_chunks(data, what, n):
    """The bytes of a download as a trickling or endless fault sends them."""
    if what == "endless":
        while True:
            yield b"\0not a packet\0" * 4096
    step = 1 if what == "trickle" else 512
    for at in range(0, len(data), step):
        time.sleep(n / 1000.0)
        yield data[at:at + step]


def stall():
    open(os.path.join(args.dir, "stalled"), "w").close()
    end = time.time() + 60
    while time.time() < end and not os.path.exists(os.path.join(args.dir, "release")):
        time.sleep(0.02)


def reset(*socks):
    """Drops connections the hard way: a reset, as when a line goes down."""
    for s in socks:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except Exception:
            pass


def write_port(port):
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, args.port_file)


# ---- FTP ----------------------------------------------------------------------


def run_ftp():
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer

    class FaultyFile:
        """A file whose transfer meets the armed fault after n bytes."""

        def __init__(self, f, what, n, handler):
            self.f, self.what, self.n, self.handler, self.done = f, what, n, handler, 0
            self.name = f.name

        def __getattr__(self, a):
            return getattr(self.f, a)

        def hit(self):
            if self.what == "pause":
                self.what = None
                time.sleep(2)
                return False
            if self.what == "stall":
                self.what = None
                stall()
                return False
            if self.what == "drop":
                self.what = None
                self.handler.dropped = True
                dc = self.handler.data_channel
                reset(*[c.socket for c in (dc, self.handler) if c is not None])
                return True
            return False

        def read(self, size=-1):
            if self.what == "cut":
                data = self.f.read(max(0, min(size if size > 0 else self.n, self.n - self.done)))
                self.done += len(data)
                return data
            if self.what in ("trickle", "slow", "endless"):
                if self.what == "endless":
                    return b"\0not a packet\0" * 4096
                time.sleep(self.n / 1000.0)
                data = self.f.read(1 if self.what == "trickle" else 512)
                self.done += len(data)
                return data
            if self.what and self.done >= self.n and self.hit():
                return b""
            if self.what:
                size = min(size if size > 0 else self.n, self.n - self.done) or 1
            data = self.f.read(size)
            self.done += len(data)
            return data

        def write(self, data):
            if self.what and self.done + len(data) >= self.n:
                keep = self.n - self.done
                self.f.write(data[:keep])
                self.done += keep
                dropped = self.hit()
                if dropped:
                    return len(data)
                data = data[keep:]
            self.f.write(data)
            self.done += len(data)
            return len(data)

    ENDINGS = ("reply250", "hangup", "silent")

    class HubFS(AbstractedFS):
        def open(self, filename, mode):
            f = super().open(filename, mode)
            what, n = take_fault("download" if "r" in mode else "upload")
            if what in ENDINGS:
                self.cmd_channel.ending = what
                return f
            return FaultyFile(f, what, n, self.cmd_channel) if what else f

    def idle_close(dtp):
        """A data connection that no transfer used (the node opened it before
        a RETR that was refused) closes without a word: pyftpdlib would answer
        "226 Transfer complete." on the control connection, which a node that
        keeps its connection for the next transfer takes for the answer to
        its next command. True when it was one."""
        if dtp.receive or dtp._initialized:
            return False
        dtp.close()
        return True

    class CheckedDTP(DTPHandler):
        """Tells a close of the node's from a reset that threw bytes away."""

        def handle_close(self):
            if idle_close(self):
                return
            if not self.receive and not self._closed and len(self.producer_fifo) == 0:
                try:
                    self.socket.setblocking(True)
                    self.socket.settimeout(10)
                    self.socket.shutdown(socket.SHUT_WR)
                    self.socket.recv(1)
                except ConnectionResetError:
                    self.cmd_channel.unread = True
                except OSError:
                    pass
            super().handle_close()

    class Hub:
        use_sendfile = False
        auth_failed_timeout = 0
        abstracted_fs = HubFS

        def ftp_STOR(self, file, mode="w"):
            if os.path.basename(file).lower() != (args.id + ".rep").lower():
                self.respond("553 Invalid path or filename.")
                return
            part = next_name("incoming", "part")
            return super().ftp_STOR(part, mode)

        dropped = False

        ending = None
        unread = False

        def pre_process_command(self, line, cmd, arg):
            # The hub builds the packet when it is asked for: with nothing new
            # there is none, and it says so.
            if cmd == "RETR" and self.authenticated and packet() is None:
                self.respond("550 No QWK packet created (no new messages)")
                return
            if cmd == "NLST" and self.authenticated and take_fault("list")[0] == "big":
                names = b"".join(b"not-the-packet-%07d.txt\r\n" % i for i in range(50000))
                self.push_dtp_data(names, cmd="NLST")
                return
            if cmd == "RETR" and self.authenticated:
                with open(os.path.join(args.dir, "retr"), "a") as f:
                    f.write(arg + "\n")
                what, _ = take_fault("download")
                if what == "refuse":  # this RETR and the next n - 1
                    if _ > 1:
                        with open(os.path.join(args.dir, "faults", "download"), "w") as f:
                            f.write("refuse %d" % (_ - 1))
                    self.respond("550 Permission denied.")
                    return
                if what:  # not for RETR itself: put back for the file's open
                    with open(os.path.join(args.dir, "faults", "download"), "w") as f:
                        f.write("%s %d" % (what, _))
            return super().pre_process_command(line, cmd, arg)

        def respond(self, resp, logfun=None):
            if self.ending and resp.startswith("226 "):
                ending, self.ending = self.ending, None
                if ending == "reply250":
                    resp = "250 Requested file action okay, completed."
                elif ending == "hangup":
                    self.dropped = False
                    reset(self.socket)
                    return
                else:
                    return
            return super().respond(resp) if logfun is None else super().respond(resp, logfun)

        def on_file_received(self, file):
            take_reply(file)

        def on_login(self, username):
            with open(os.path.join(args.dir, "logins"), "a") as f:
                f.write(username + "\n")

        def on_incomplete_file_received(self, file):
            os.replace(file, next_name("rejected", "rep"))

        def on_file_sent(self, file):
            if not self.dropped and not self.unread:
                deliver(file)
            self.unread = False

    class HandshakingDTP(TLS_DTPHandler):
        # A client starts the data connection's TLS handshake before it sends
        # the transfer command; the stock handler takes that early data for a
        # closed connection.
        def readable(self):
            return self._ssl_accepting or super().readable()

        def handle_close(self):
            if not idle_close(self):
                super().handle_close()

    base = TLS_FTPHandler if args.proto == "ftps" else FTPHandler
    handler = type("HubHandler", (Hub, base), {})
    if args.proto == "ftp":
        handler.dtp_handler = CheckedDTP
    if args.proto == "ftps":
        from OpenSSL import SSL
        ctx = SSL.Context(SSL.SSLv23_METHOD)
        ctx.use_certificate_chain_file(args.cert)
        ctx.use_privatekey_file(args.cert)
        # Clients resume the control connection's TLS session on the data
        # connection (many servers insist on it): that needs a session context.
        ctx.set_session_id(b"lobrax-test-hub")
        handler.certfile = args.cert
        handler.ssl_context = ctx
        handler.dtp_handler = HandshakingDTP
        handler.tls_control_required = True
        handler.tls_data_required = True
    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.dir, perm="elradfmw")
    handler.authorizer = auth
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    write_port(server.socket.getsockname()[1])
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    server.serve_forever()


# ---- HTTP ---------------------------------------------------------------------


class Dropped(Exception):
    pass


class HubHTTP(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def authorized(self):
        want = "Basic " + base64.b64encode(
            ("%s:%s" % (args.user, args.password)).encode()).decode()
        if self.headers.get("Authorization") == want:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="qwk"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def script(self):
        url = urllib.parse.urlsplit(self.path)
        with open(os.path.join(args.dir, "requests"), "a") as f:
            f.write("%s %s\n" % (self.command, url.query))
        if not url.path.endswith("qwk.ssjs"):
            self.answer(404)
            return None
        return urllib.parse.parse_qs(url.query)

    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop(self):
        reset(self.connection)
        raise Dropped()

    def do_GET(self):
        if self.script() is None or not self.authorized():
            return
        p = packet()
        if p is None:
            self.answer(204)
            return
        data = open(p, "rb").read()
        what, n = take_fault("download")
        if what == "refuse":
            self.answer(500, b"<html><body>The packet cannot be made:\n"
                        b"the message base is locked.</body></html>\n")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if what != "endless":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if what in ("trickle", "slow", "endless"):
            try:
                for chunk in slow_chunks(data, what, n):
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if what == "cut":
            self.wfile.write(data[:n])
            self.wfile.flush()
            self.close_connection = True
            return
        if what:
            self.wfile.write(data[:n])
            self.wfile.flush()
            if what == "drop":
                self.drop()
            stall()
            data = data[n:]
        self.wfile.write(data)

    def do_POST(self):
        query = self.script()
        if query is None or not self.authorized():
            return
        if "received" in query:
            p = packet()
            with open(os.path.join(args.dir, "confirmed"), "a") as f:
                f.write(query["received"][0] + "\n")
            if p is not None and str(os.path.getsize(p)) == query["received"][0]:
                deliver(p)
                self.answer(204)
            else:
                self.answer(400)
            return
        size = int(self.headers.get("Content-Length", "0"))
        what, n = take_fault("upload")
        part = next_name("incoming", "part")
        with open(part, "wb") as f:
            got = 0
            while got < size:
                want = min(65536, size - got)
                if what:
                    want = min(want, max(n - got, 1))
                chunk = self.rfile.read(want)
                if not chunk:
                    break
                f.write(chunk)
                got += len(chunk)
                if what and got >= n:
                    if what == "drop":
                        f.close()
                        os.replace(part, next_name("rejected", "rep"))
                        self.drop()
                    stall()
                    what = None
        if got < size:
            os.replace(part, next_name("rejected", "rep"))
            return
        self.answer(200 if take_reply(part) else 400)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def run_http():
    server = QuietServer(("127.0.0.1", 0), HubHTTP)
    if args.proto == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    write_port(server.socket.getsockname()[1])
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    server.serve_forever()


# ---- A certificate of the test's own ---------------------------------------------


def make_cert(path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    import ipaddress

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(key, hashes.SHA256()))
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--make-cert")
    p.add_argument("--proto", choices=["ftp", "ftps", "http", "https"])
    p.add_argument("--dir")
    p.add_argument("--id")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--port-file")
    p.add_argument("--cert")
    args = p.parse_args()
    if args.make_cert:
        make_cert(args.make_cert)
        return
    for sub in ("received", "rejected", "delivered", "faults", "incoming"):
        os.makedirs(os.path.join(args.dir, sub), exist_ok=True)
    if args.proto in ("ftp", "ftps"):
        run_ftp()
    else:
        run_http()


if __name__ == "__main__":
    sys.exit(main())
