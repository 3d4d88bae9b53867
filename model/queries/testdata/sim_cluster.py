"""Sets up simulated dravikctl hosts and their shared cluster state for the statement tests.

argv: the simulated dravikctl's folder, the world directory, the world as JSON:
  {"hosts": [{"name": "h1", "nodes": [{"key": "m", "port": 3306, "join": "Master",
              "version": "8.1.30", "group": 1}]}],
   "variables": {"redundancy_level": "2"},
   "databases": [{"name": "db", "partitions": 4, ...more database fields}],
   "users": [{"user": "u", "privileges": ["SHOW METADATA"], ...}],
   "patch": {...top-level keys of the cluster state}}
Every node reports running and connectable without a process. Prints {key: node ID}.
"""
import json
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from dravik_sim import control  # noqa: E402

world, spec = sys.argv[2], json.loads(sys.argv[3])
ids = {}
first = None
for h in spec["hosts"]:
    base = "%s/%s" % (world, h["name"])
    settings = base + "/settings.json"
    control.init_host(settings, base + "/etc/dravikctl.hcl", user="root", hostname=h["name"],
                      clusterDir=world + "/cluster")
    control.install(base + "/bin/dravikctl", settings)
    first = first or settings
    for n in h.get("nodes", []):
        ids[n["key"]] = control.add_node(settings, port=n["port"], join=n.get("join"),
                                         availability_group=n.get("group"), version=n.get("version"),
                                         processState="Running", isConnectable=True)
for name, value in spec.get("variables", {}).items():
    control.set_variable(first, name, value)
for db in spec.get("databases", []):
    db = dict(db)
    name = db.pop("name")
    control.add_database(first, name, db.pop("partitions", None), **db)
for user in spec.get("users", []):
    user = dict(user)
    control.add_user(first, user.pop("user"), **user)
if "patch" in spec:
    with control.cluster(first) as view:
        view.data.update(spec["patch"])
print(json.dumps(ids))
