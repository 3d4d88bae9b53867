#!/usr/bin/env bash
# `plenk-admin list-backups --all --json` answered from a backup catalogue of
# 10,000 records (full backups of one S3 repository, never asked: the
# listing comes from the catalogue), timed as whole processes with hyperfine
# against the named baseline:
#   baseline: plenk-admin env   the same program and catalogue: start-up, the
#                               environment and the catalogue's load, without
#                               the selection and the JSON of the listing
# Target: list-backups within 1.5x the baseline.
#
# One run (RUNS=20) on the RelWithDebInfo tree (TRASKEL_BENCH_BUILD_DIR=build),
# 8 cores shared with other builds and tests (load 22-25, so the spread is
# wide):
#   baseline: plenk-admin env        2.02 s +- 0.67 s
#   list-backups --all --json        1.56 s +- 0.85 s   (0.77x)
# Most of both is the catalogue's load (4.6 MB, about 0.8 s of processor
# time).
#
# Usage: bench/backup_listing.sh [extra hyperfine options]
# Environment: TRASKEL_BENCH_BUILD_DIR (default build-bench), RUNS (default 30),
# RECORDS (default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TRASKEL_BENCH_BUILD_DIR:-build-bench}
runs=${RUNS:-30}
records=${RECORDS:-10000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASKEL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target plenk-admin >/dev/null
admin=$(realpath "$build/programs/plenk-admin")

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
data=$home/data/quarneldb-traskel
mkdir -p "$data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
: >"$data/traskel-state.hcl"
/usr/bin/python3 - "$data/backup-cache.hcl" "$records" <<'EOF'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write('version = 1\n\nrepository {\n  id = "s3://bkt/p"\n')
    for i in range(count):
        out.write('\n  backup {\n'
                  '    Backup_Id = "run-%d"\n'
                  '    Cluster_Name = "prod"\n'
                  '    Cluster_Id = "c-1"\n'
                  '    Database_Name = "db%d"\n'
                  '    Start_Timestamp = "2024-05-06 07:08:09"\n'
                  '    End_Timestamp = "2024-05-06 07:18:09"\n'
                  '    Num_Partitions = 8\n'
                  '    Backup_Path = "bkt/p/b%05d/db%d"\n'
                  '    Checksum = "0123456789abcdef"\n'
                  '    Status = "Success"\n'
                  '    Size = "12"\n'
                  '    Incr_Backup_Id = "-1"\n'
                  '    Type = "FULL"\n'
                  '    Server_Version = "8.5.1"\n'
                  '    Implementation = "Original"\n'
                  '    Lockfree_Timestamp = "77"\n'
                  '  }\n' % (i, i % 50, i, i % 50))
    out.write('}\n')
EOF
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/runtime
unset AWS_ACCESS_KEY_ID AWS_ACCESS_KEY AWS_SECRET_ACCESS_KEY AWS_SECRET_KEY AWS_SESSION_TOKEN AWS_PROFILE \
  AWS_ROLE_ARN AWS_SHARED_CREDENTIALS_FILE
url='s3://bkt/p?region=us-east-1'

listed=$("$admin" list-backups -r "$url" --all --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["backups"]))')
if [ "$listed" != "$records" ]; then
  echo "backup_listing: list-backups listed $listed backups, not $records" >&2
  exit 1
fi
echo "catalogue: $records records, $(du -h "$data/backup-cache.hcl" | cut -f1); load: $(cut -d' ' -f1-3 /proc/loadavg)"

report=$build/bench/backup_listing.md
mkdir -p "$(dirname "$report")"
hyperfine --shell=none --warmup 3 --runs "$runs" --export-markdown "$report" "$@" \
  --command-name "baseline: plenk-admin env" "$admin env" \
  --command-name "list-backups --all --json" "$admin list-backups -r $url --all --json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
