#!/usr/bin/env bash
# Starts (or stops) the database servers the tests use: PostgreSQL 15 on 127.0.0.1:5432 and
# MariaDB on 127.0.0.1:3306, without systemd, and makes sure the test user exists on both.
# The user and password are those of tests/DbTestConfig.h.
#
#   dbservices.sh start   start what is not running (quick when both run), create the test user
#   dbservices.sh stop    stop what an earlier "start" started; servers that were already
#                         running before it are left alone
#
# Needs root and the Debian packages postgresql and mariadb-server (scripts/deps.sh).
set -euo pipefail

PG_VERSION=15
PG_CLUSTER=main
PG_PORT=5432
MY_PORT=3306
TEST_USER=treltest
TEST_PASSWORD=trelpass
STATE=${TREL_DBSERVICES_STATE:-/run/trel-dbservices}
WAIT_SECONDS=60

die() { echo "dbservices: $*" >&2; exit 1; }
log() { echo "dbservices: $*"; }

[ "$(id -u)" -eq 0 ] || die "must run as root"

pg_up() { pg_isready -q -h 127.0.0.1 -p "$PG_PORT" -t 1 >/dev/null 2>&1; }
my_up() { mariadb-admin --protocol=socket -uroot --connect-timeout=1 ping >/dev/null 2>&1; }

wait_for() { # NAME CHECK
  local name=$1 check=$2 i
  for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
    "$check" && return 0
    sleep 0.1
  done
  die "$name did not answer within ${WAIT_SECONDS} s"
}

# A server killed hard leaves its lock files behind, naming a pid that is gone or a zombie;
# PostgreSQL then refuses to start. Remove only locks whose process is not alive.
pid_alive() { # PID
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
clear_stale_postgres_locks() {
  local lock pid
  for lock in "/var/run/postgresql/.s.PGSQL.$PG_PORT.lock" \
              "/var/lib/postgresql/$PG_VERSION/$PG_CLUSTER/postmaster.pid"; do
    [ -f "$lock" ] || continue
    pid=$(head -n 1 "$lock" | tr -dc '0-9')
    if [ -z "$pid" ] || ! pid_alive "$pid"; then
      log "removing the stale lock $lock"
      rm -f "$lock"
      case $lock in *.lock) rm -f "${lock%.lock}" ;; esac
    fi
  done
}

start_postgres() {
  command -v pg_ctlcluster >/dev/null || die "PostgreSQL is not installed (package postgresql)"
  if pg_up; then
    log "PostgreSQL already running"
  else
    local clusters
    clusters=$(pg_lsclusters -h 2>/dev/null | awk '{print $1, $2}') || true
    if ! grep -qx "$PG_VERSION $PG_CLUSTER" <<<"$clusters"; then
      log "creating PostgreSQL cluster $PG_VERSION/$PG_CLUSTER"
      pg_createcluster "$PG_VERSION" "$PG_CLUSTER" --port "$PG_PORT" >/dev/null
    fi
    # The socket folder lives on /run, which a container may start empty.
    install -d -o postgres -g postgres -m 2775 /var/run/postgresql
    clear_stale_postgres_locks
    log "starting PostgreSQL $PG_VERSION"
    pg_ctlcluster "$PG_VERSION" "$PG_CLUSTER" start </dev/null >/dev/null 2>&1 \
      || pg_up || die "PostgreSQL did not start; see /var/log/postgresql/postgresql-$PG_VERSION-$PG_CLUSTER.log"
    touch "$STATE/postgres"
    wait_for PostgreSQL pg_up
  fi
  # Password login over TCP (pg_hba.conf of Debian: scram-sha-256 for 127.0.0.1).
  runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 -p "$PG_PORT" -d postgres >/dev/null <<SQL
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$TEST_USER') THEN
    CREATE ROLE $TEST_USER LOGIN SUPERUSER CREATEDB PASSWORD '$TEST_PASSWORD';
  ELSE
    ALTER ROLE $TEST_USER LOGIN SUPERUSER CREATEDB PASSWORD '$TEST_PASSWORD';
  END IF;
END
\$\$;
SQL
}

start_mariadb() {
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || die "MariaDB is not installed (package mariadb-server)"
  if my_up; then
    log "MariaDB already running"
  else
    install -d -o mysql -g root -m 755 /run/mysqld
    if [ ! -d /var/lib/mysql/mysql ]; then
      log "creating the MariaDB data folder"
      mariadb-install-db --user=mysql --datadir=/var/lib/mysql >/dev/null
    fi
    log "starting MariaDB"
    # Detached from this shell and its output, so a caller waiting on our output does not wait on it.
    setsid /usr/sbin/mariadbd --user=mysql --bind-address=127.0.0.1 --port="$MY_PORT" \
      </dev/null >>"$STATE/mariadb.log" 2>&1 &
    echo $! >"$STATE/mariadb.pid"
    local i
    for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
      my_up && break
      kill -0 "$(cat "$STATE/mariadb.pid")" 2>/dev/null || die "MariaDB did not start; see $STATE/mariadb.log"
      sleep 0.1
    done
    my_up || die "MariaDB did not answer within ${WAIT_SECONDS} s; see $STATE/mariadb.log"
  fi
  mariadb --protocol=socket -uroot <<SQL
CREATE USER IF NOT EXISTS '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
CREATE USER IF NOT EXISTS '$TEST_USER'@'localhost' IDENTIFIED BY '$TEST_PASSWORD';
ALTER USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
ALTER USER '$TEST_USER'@'localhost' IDENTIFIED BY '$TEST_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

stop_postgres() {
  [ -e "$STATE/postgres" ] || return 0
  log "stopping PostgreSQL"
  pg_ctlcluster "$PG_VERSION" "$PG_CLUSTER" stop -m fast </dev/null >/dev/null 2>&1 || true
  rm -f "$STATE/postgres"
}

stop_mariadb() {
  [ -e "$STATE/mariadb.pid" ] || return 0
  local pid i
  pid=$(cat "$STATE/mariadb.pid")
  log "stopping MariaDB"
  mariadb-admin --protocol=socket -uroot shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  for ((i = 0; i < WAIT_SECONDS * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$STATE/mariadb.pid"
}

mkdir -p "$STATE"
case "${1:-}" in
  start)
    start_postgres
    start_mariadb
    log "PostgreSQL on 127.0.0.1:$PG_PORT and MariaDB on 127.0.0.1:$MY_PORT are ready (user $TEST_USER)"
    ;;
  stop)
    stop_mariadb
    stop_postgres
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
