#!/usr/bin/env bash
# Writes the real 25 m DEM as a GeoTIFF in its CRS (NAD83 / UTM zone 9N), to
# try the batch command on a GeoTIFF input. GDAL reads the Geosoft file
# through an ENVI header written beside a copy (the data start at byte 512,
# its first line is the southern one), and gdalwarp makes the GeoTIFF.
#   scripts/example-geotiff.sh OUT.tif
set -euo pipefail
out=${1:?usage: scripts/example-geotiff.sh OUT.tif}
here=$(cd "$(dirname "$0")/.." && pwd)
dem="$here/../shared/testdata/grids/wittichica_dem_486x485_25m_uncompressed.grd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$dem" "$work/dem.grd"
cat >"$work/dem.grd.hdr" <<'HDR'
ENVI
samples = 486
lines = 485
bands = 1
header offset = 512
file type = ENVI Standard
data type = 4
interleave = bsq
byte order = 0
data ignore value = -1e32
map info = {UTM, 1, 1, 405287.5, 6087112.5, 25, -25, 9, North, North America 1983}
HDR
# North up, as GeoTIFFs usually are: the same cells, the lines in the other
# order (nearest neighbour on the cells' own centres moves no value).
gdalwarp -q -overwrite -of GTiff -s_srs EPSG:26909 -r near -tr 25 25 -te 405287.5 6087112.5 417437.5 6099237.5 \
  -srcnodata -1e32 -dstnodata -1e32 "$work/dem.grd" "$out"
echo "wrote $out"
