"""Debian's nginx as a second mirror for bench/run-patcher: the same release, the bench's own
certificate, connections kept alive, one port with HTTP/2 and one with HTTP/1.1 only.

nginx runs as an ordinary child process (no daemon, no system service) with its prefix, config,
pid file, logs and temporary folders under one directory of the build tree, listens on
127.0.0.1 only, and ends with the bench: close() stops it, and the kernel sends it SIGTERM should
the bench die before that.
"""
import ctypes
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
START_TIMEOUT = 30
# Each request's connection serial number and protocol: how many connections a side used, and
# whether it spoke HTTP/2.
LOG_FORMAT = "$connection $server_port $server_protocol $status"

CONFIG = """\
# Written by bench/run-patcher for one bench run.
{user}worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;

events {{
    worker_connections 1024;
}}

http {{
    log_format bench '{log_format}';
    access_log {prefix}/access.log bench;
    client_body_temp_path {prefix}/temp/body;
    proxy_temp_path {prefix}/temp/proxy;
    fastcgi_temp_path {prefix}/temp/fastcgi;
    uwsgi_temp_path {prefix}/temp/uwsgi;
    scgi_temp_path {prefix}/temp/scgi;

    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 60s;
    keepalive_requests 100000;

    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;

    server {{
        listen 127.0.0.1:{h2_port} ssl http2;
        server_name localhost;
        location /patches/ {{
            alias {mirror}/;
        }}
    }}

    server {{
        listen 127.0.0.1:{h1_port} ssl;
        server_name localhost;
        location /patches/ {{
            alias {mirror}/;
        }}
    }}
}}
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def die_with_parent():
    """Runs in the child before exec: nginx gets SIGTERM when the bench is gone."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM)


def user_line(mirror):
    # nginx drops its workers to "nobody" when started by root, who may not read the tree;
    # workers run as the tree's owner instead. Any other user keeps its own identity.
    if os.geteuid() != 0:
        return ""
    status = os.stat(mirror)
    return f"user {pwd.getpwuid(status.st_uid).pw_name} {grp.getgrgid(status.st_gid).gr_name};\n"


class NginxMirror:
    """nginx serving MIRROR at /patches/: h2_port speaks HTTP/2 (ALPN), h1_port HTTP/1.1."""

    def __init__(self, prefix, mirror, cert, key):
        if not os.access(NGINX, os.X_OK):
            raise RuntimeError("nginx is missing: install Debian's nginx (scripts/setup.sh)")
        self.prefix = prefix
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.join(prefix, "temp"))
        self.log = os.path.join(prefix, "access.log")
        self.process = None
        # Another program may take a port between the probe and nginx's bind: try again then.
        for _ in range(5):
            self.h2_port, self.h1_port = free_port(), free_port()
            if self.h2_port == self.h1_port:
                continue
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as file:
                file.write(CONFIG.format(user=user_line(mirror), prefix=prefix, mirror=mirror,
                                         cert=cert, key=key, h2_port=self.h2_port,
                                         h1_port=self.h1_port, log_format=LOG_FORMAT))
            if self._start(conf):
                return
        raise RuntimeError("nginx did not start: " + self.errors())

    def _start(self, conf):
        error_log = os.path.join(self.prefix, "error.log")
        self.process = subprocess.Popen(
            [NGINX, "-p", self.prefix + "/", "-e", error_log, "-c", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if all(self._listening(port) for port in (self.h2_port, self.h1_port)):
                return True
            time.sleep(0.05)
        self.close()
        raise RuntimeError("nginx did not listen in time: " + self.errors())

    @staticmethod
    def _listening(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def errors(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as file:
                return file.read().strip()[-2000:]
        except OSError:
            return "(no error log)"

    def url(self, port):
        return f"https://localhost:{port}/patches/"

    def log_mark(self):
        """Where the access log ends now; requests() reads what came after."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def requests(self, mark):
        """(requests, distinct connections, protocols) logged since mark."""
        with open(self.log) as file:
            file.seek(mark)
            lines = [line.split() for line in file.read().splitlines() if line.strip()]
        # The probes of _listening() log nothing: they send no request.
        return (len(lines), len({fields[0] for fields in lines}),
                sorted({fields[2] for fields in lines}))

    def close(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGQUIT)  # graceful: workers finish, then exit
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
