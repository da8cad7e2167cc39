#!/usr/bin/env bash
# Writes surface checks of real and odd grids with the batch command and
# validates each against the published schema, strictly (no unknown field).
#   validate_reports.sh BATCH SCHEMA GRIDS PYTHON
set -euo pipefail
batch=$1 schema=$2 grids=$3 python=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dem="$grids/wittichica_dem_486x485_25m_uncompressed.grd"
# A grid of no data at all: the header of om_float and -1e32 everywhere.
head -c 512 "$grids/om_float.grd" >"$work/empty.grd"
"$python" -c 'import sys, struct; sys.stdout.buffer.write(struct.pack("<f", -1e32) * (50 * 49))' >>"$work/empty.grd"
run() {
  local name=$1
  shift
  local status=0
  "$batch" "$@" "$work/$name.grd" --report-json "$work/$name.json" -q || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || { echo "$name: exit $status"; exit 1; }
}
run dem "$dem"
run lines "$dem" --line-azimuth 45 --line-azimuth 0 --check
run nan "$dem" --slope nan --width -1
run no-data "$work/empty.grd"
run degrees "$grids/cprm_test_uncompressed.grd" --cell-units as-stored
run kept "$dem" --within-limits --climb-rate 1000ft/min --speed 140kn --tailwind 20kn --vertical-accel 0.1g \
  --clearance 80 --check --crs EPSG:26909
# A surface whose sidecar records the survey height it includes.
run again "$work/kept.grd" --clearance 10
run geographic "$grids/cprm_test_uncompressed.grd" --within-limits --width 0
"$python" - "$schema" "$work"/*.json <<'PY'
import json, sys
from jsonschema import Draft202012Validator
schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema)
failed = False
for path in sys.argv[2:]:
    errors = sorted(validator.iter_errors(json.load(open(path))), key=lambda e: list(e.path))
    for e in errors:
        failed = True
        print(f"{path}: {'/'.join(map(str, e.path))}: {e.message}")
    if not errors:
        print(f"{path}: valid")
sys.exit(1 if failed else 0)
PY
