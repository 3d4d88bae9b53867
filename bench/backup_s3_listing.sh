#!/usr/bin/env bash
# `plenk-admin list-backups --no-cache --all` over 1,000 full backups in an
# S3 repository (s3rver on loopback, from the npm test components), timed as
# whole processes with hyperfine against the named baseline:
#   baseline: curl   one curl process sending the same requests on one
#                    kept-alive connection, signed with --aws-sigv4: the
#                    root listing, then per backup the listing of its folder
#                    and the GET of its metadata (2,001 requests)
# Target: list-backups within 1.3x the baseline.
#
# Runs (RUNS=5) on the RelWithDebInfo tree (TRASKEL_BENCH_BUILD_DIR=build),
# 8 cores shared with other builds and tests:
#   a new connection per request (load 13-22):
#     baseline: curl                   17.2 s +- 2.8 s
#     list-backups --no-cache --all    27.9 s +- 2.1 s   (1.62x: target missed)
#   connections kept alive (load 28-14, then 25-33):
#     baseline: curl                   35.6 s +- 10.3 s,  60.1 s +- 10.4 s
#     list-backups --no-cache --all    28.4 s +-  6.0 s,  52.8 s +-  4.2 s
#                                      (0.80x and 0.88x: target met)
# Both are dominated by the emulator (8-30 ms a request, with the load), so
# the figures move with the machine's load from one minute to the next.
#
# Usage: bench/backup_s3_listing.sh [extra hyperfine options]
# Environment: TRASKEL_BENCH_BUILD_DIR (default build-bench), RUNS (default 10),
# BACKUPS (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

build=${TRASKEL_BENCH_BUILD_DIR:-build-bench}
runs=${RUNS:-10}
backups=${BACKUPS:-1000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASKEL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target plenk-admin >/dev/null
admin=$(realpath "$build/programs/plenk-admin")

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
endpoint=http://127.0.0.1:$port
node --openssl-legacy-provider -r "$src/tests/support/s3rver_listing.js" "$src/tests/node_modules/s3rver/bin/s3rver.js" \
  -d "$work/data" -a 127.0.0.1 -p "$port" --no-vhost-buckets -s --configure-bucket bkt >"$work/s3rver.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "$endpoint"; then break; fi
  sleep 0.1
done

# The backups, and curl's configuration for the requests list-backups sends.
/usr/bin/python3 - "$endpoint" "$backups" "$work/curl.cfg" <<'EOF'
import json, sys
from concurrent.futures import ThreadPoolExecutor
import boto3, botocore.config
endpoint, count, cfg = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s3 = boto3.session.Session().client("s3", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id="S3RVER",
                                    aws_secret_access_key="S3RVER",
                                    config=botocore.config.Config(s3={"addressing_style": "path"}, max_pool_connections=16))
def put(i):
    name = "b%04d" % i
    meta = {"Backup_Id": str(i), "Cluster_Name": "prod", "Cluster_Id": "c-1", "Database_Name": "db",
            "Start_Timestamp": "2024-05-06 07:08:09", "End_Timestamp": "2024-05-06 07:18:09",
            "Num_Partitions": "8", "Backup_Path": "bkt/p/%s/db" % name, "Status": "Success", "Size": "12",
            "Incr_Backup_Id": "-1", "Type": "FULL", "Server_Version": "8.5.1", "Lockfree_Timestamp": "77"}
    s3.put_object(Bucket="bkt", Key="p/%s/db.backup/BACKUP_COMPLETE" % name, Body=json.dumps(meta).encode())
with ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range(count)))
empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
with open(cfg, "w") as out:
    out.write('aws-sigv4 = "aws:amz:us-east-1:s3"\nuser = "S3RVER:S3RVER"\nsilent\nfail\n')
    out.write('header = "x-amz-content-sha256: %s"\n' % empty)
    out.write('url = "%s/bkt?delimiter=%%2F&list-type=2&prefix=p%%2F"\noutput = "/dev/null"\n' % endpoint)
    for i in range(count):
        name = "b%04d" % i
        out.write('url = "%s/bkt?delimiter=%%2F&list-type=2&prefix=p%%2F%s%%2F"\noutput = "/dev/null"\n' % (endpoint, name))
        out.write('url = "%s/bkt/p/%s/db.backup/BACKUP_COMPLETE"\noutput = "/dev/null"\n' % (endpoint, name))
EOF

home=$work/home
mkdir -p "$home/data/quarneldb-traskel" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
: >"$home/data/quarneldb-traskel/traskel-state.hcl"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/runtime AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
unset AWS_SESSION_TOKEN AWS_PROFILE AWS_ROLE_ARN AWS_SHARED_CREDENTIALS_FILE
url="s3://bkt/p?region=us-east-1&endpoint_url=$endpoint"

listed=$("$admin" list-backups -r "$url" --no-cache --all --json |
  /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["backups"]))')
if [ "$listed" != "$backups" ]; then
  echo "backup_s3_listing: list-backups listed $listed backups, not $backups" >&2
  exit 1
fi
curl -K "$work/curl.cfg"
echo "$backups backups, $(grep -c '^url' "$work/curl.cfg") requests; load: $(cut -d' ' -f1-3 /proc/loadavg)"

report=$build/bench/backup_s3_listing.md
mkdir -p "$(dirname "$report")"
hyperfine --shell=none --warmup 1 --runs "$runs" --export-markdown "$report" "$@" \
  --command-name "baseline: curl" "curl -K $work/curl.cfg" \
  --command-name "list-backups --no-cache --all" "$admin list-backups -r $url --no-cache --all --json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
