# named run as an unprivileged user and with a bounded cache: started with
# -u, its folder and pid-file the user's, named.conf readable by the user's
# group and no one else, the cache bound in named.conf's options; it serves,
# and a named that ends is started again the same way. Without the options,
# named runs as before.
source "$(dirname "$0")/lib.sh"

user=bind
id "$user" >/dev/null 2>&1 || { echo "SKIP: no user $user (BIND's package makes it)"; exit 77; }
group=$(id -gn "$user")

start_upstream
start_kivsim
set_config DNSLocalHostname 3-sw1 DNSServer.0.IPAddress 1-127.0.0.2
start_vaskel --named-user "$user" --named-cache-size 32M
wait_for "the first configuration acknowledged" trace_has "sent conf_read_ack"
wait_for "named serving" trace_has "named_watch: named serves on 127.0.0.1"
expect_eq "named's command line" "named -u $user -c /etc/named.conf" "$(named_cmdline)"
expect_eq "named's user" "$user" "$(ps -o user= -p "$(named_pid)")"
expect_eq "named.conf's owner, group and mode" "root:$group 640" "$(stat -c '%U:%G %a' /etc/named.conf)"
expect_line /etc/named.conf "   max-cache-size 32M;"
expect_eq "named's folder" "$user:$group" "$(stat -c '%U:%G' /var/named)"
pid_file_owned() { [ "$(stat -c %U /var/named/named.pid 2>/dev/null)" = "$user" ]; }
wait_for "named's pid-file, written as $user" pid_file_owned
expect_eq "an answer from named" 192.0.2.10 "$(dig +short +tries=1 +time=2 @127.0.0.1 www.lab. A)"

kill -KILL "$(named_pid)"
serves_traced() { [ "$(trace_count "named_watch: named serves on 127.0.0.1")" = "$1" ]; }
wait_for "named restarted" serves_traced 2
expect_eq "the restarted named's command line" "named -u $user -c /etc/named.conf" "$(named_cmdline)"
expect_eq "the restarted named's user" "$user" "$(ps -o user= -p "$(named_pid)")"

kill "$VASKEL_PID"
wait_exit "$VASKEL_PID"
start_vaskel
wait_for "named serving again" trace_has "named_watch: named serves on 127.0.0.1"
expect_eq "named's command line without the options" "named -c /etc/named.conf" "$(named_cmdline)"
expect_eq "named's user without the options" root "$(ps -o user= -p "$(named_pid)")"
expect_no_text /etc/named.conf max-cache-size
echo PASS
