"""pyftpdlib on loopback for the real-peer tests.

Usage: ftp_server.py PORT ROOT USER PASSWORD LOG [MAX_PER_IP]
Serves ROOT read-only to anonymous and to USER, and logs every command to LOG.
With MAX_PER_IP, a client gets at most that many connections (421 beyond)
and each data connection sends at most 2 MB/s, so connections overlap.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, password, log = sys.argv[1:6]
    max_per_ip = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    logging.basicConfig(filename=log, level=logging.DEBUG, format="%(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    authorizer.add_anonymous(root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    if max_per_ip:
        handler.dtp_handler = ThrottledDTPHandler
        handler.dtp_handler.write_limit = 2 * 1024 * 1024
    server = FTPServer(("127.0.0.1", int(port)), handler)
    server.max_cons_per_ip = max_per_ip
    server.serve_forever()


if __name__ == "__main__":
    main()
