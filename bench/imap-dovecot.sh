# Sourced by the IMAP benchmarks: a certificate authority of our own, and Dovecot serving IMAP
# over TLS with its certificate on a free loopback port, in a temporary folder removed on exit.
# Expects $user and $password; sets $work (the folder; $work/ca.pem is the authority), $port and
# doveadm_ (doveadm against this server). Each session's logout line in $work/dovecot.log holds
# the bytes sent ("out=") and the message bodies fetched ("bodies=").

# Dovecot's own users must be able to enter the folder; it is not under root's home.
work="$(mktemp -d /tmp/bh-bench-imap-XXXXXX)"
chmod 755 "$work"
dovecot_pid=""
cleanup() {
    if [ -n "$dovecot_pid" ]; then
        kill "$dovecot_pid" 2>/dev/null || true
        wait "$dovecot_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- A certificate authority of our own and a certificate for localhost ----------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Briefhort bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/san.ext"
openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
chmod 644 "$work/server.key"

# --- Dovecot on a free loopback port ------------------------------------------------------------
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/home" "$work/run" "$work/state"
chown mail:mail "$work/home"
printf '%s:{PLAIN}%s::::::\n' "$user" "$password" > "$work/users"
printf '%s\n' "$password" > "$work/password"
chmod 600 "$work/password"
cat > "$work/dovecot.conf" <<EOF
protocols = imap
listen = 127.0.0.1
base_dir = $work/run
state_dir = $work/state
instance_name = bh-bench-$$
log_path = $work/dovecot.log
ssl = required
ssl_cert = <$work/server.pem
ssl_key = <$work/server.key
auth_mechanisms = plain login
login_trusted_networks = 127.0.0.0/8
first_valid_uid = 1
mail_location = maildir:~/Maildir
imap_logout_format = in=%i out=%o bodies=%{fetch_body_count}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $work/users
}
userdb {
  driver = static
  args = uid=mail gid=mail home=$work/home/%u
}
namespace inbox {
  inbox = yes
  separator = /
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $port
    ssl = yes
  }
}
EOF
dovecot -F -c "$work/dovecot.conf" 2>>"$work/dovecot.log" &
dovecot_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
doveadm_() { doveadm -c "$work/dovecot.conf" "$@"; }

