# Sourced: runs a program that trusts one more CA without touching the
# machine's trust store. The QUIC client trusts only the system's CA bundle;
# the extra CA is added to a copy of it that is bind-mounted over the bundle
# in a private mount namespace, so only the program started here sees it.
# Needs root (or the right to create mount namespaces).

# True when a private mount namespace can be made here.
private_ca_available() {
  unshare --mount --propagation private true 2>/dev/null
}

# private_ca_exec CA_PEM BUNDLE_PATH COMMAND [ARGS...]
# Writes the system bundle plus CA_PEM to BUNDLE_PATH and replaces the shell
# with COMMAND in its own mount namespace where that file is the system bundle.
private_ca_exec() {
  local ca=$1 bundle=$2
  shift 2
  cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$bundle" || return 1
  exec unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$bundle" "$@"
}
