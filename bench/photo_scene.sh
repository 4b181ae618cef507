#!/usr/bin/env bash
# A scene for the simulated world whose surround is made of real photographs: wallpaper
# photographs shipped in two Debian packages, fetched with apt-get download the first time, tiled
# by photo_panorama into the equirectangular panorama the scene format takes, with each
# photograph's licence from its package's copyright file listed beside it.  Everything lives in
# the cache folder and nothing of it belongs in the repository.
#
#   bench/photo_scene.sh          prints the scene file's path (the photographs and the panorama
#                                 are made once, then reused)
#
# BENCH_BUILD_DIR names the build (default build/) that holds photo_panorama;
# AIMCAL_BENCH_CACHE the cache folder (default ${XDG_CACHE_HOME:-~/.cache}/aimcal-bench).
# Files in the cache: photo/photo.scene, photo/panorama.jpg, photo/licences.txt, photo/layout.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build}
cache=${AIMCAL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/aimcal-bench}
out=$cache/photo
scene=$out/photo.scene

# The photographs, band by band from the top of the panorama down (photo_panorama fills the bands
# in this order): each "PACKAGE PATH" inside the package.  Photographs only, no renderings; the
# packages' copyright files give every one of them a free licence (listed in licences.txt).
lomiri="lomiri-wallpapers-16.04"
mate="mate-backgrounds"
photos=(
  "$lomiri usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg"
  "$mate usr/share/backgrounds/mate/nature/FreshFlower.jpg"
  "$mate usr/share/backgrounds/mate/nature/Aqua.jpg"
  "$mate usr/share/backgrounds/mate/nature/YellowFlower.jpg"
  "$mate usr/share/backgrounds/mate/nature/Garden.jpg"
  "$mate usr/share/backgrounds/mate/nature/Blinds.jpg"
  "$lomiri usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg"
  "$lomiri usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg"
  "$lomiri usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg"
  "$lomiri usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg"
  "$mate usr/share/backgrounds/mate/nature/Storm.jpg"
  "$mate usr/share/backgrounds/mate/nature/Dune.jpg"
  "$lomiri usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg"
  "$lomiri usr/share/backgrounds/Dragonfly_by_Bolly.jpg"
  "$lomiri usr/share/backgrounds/Picture_1A_by_freespace.jpg"
  "$lomiri usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg"
  "$lomiri usr/share/backgrounds/Picture_0B_by_freespace.jpg"
  "$lomiri usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg"
  "$lomiri usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg"
  "$mate usr/share/backgrounds/mate/nature/Wood.jpg"
  "$mate usr/share/backgrounds/mate/nature/RainDrops.jpg"
  "$mate usr/share/backgrounds/mate/nature/GreenMeadow.jpg"
  "$mate usr/share/backgrounds/mate/nature/LadyBird.jpg"
  "$mate usr/share/backgrounds/mate/nature/TwoWings.jpg"
)

if ! [ -s "$out/panorama.jpg" ] || ! [ -s "$out/licences.txt" ]; then
  [ -x "$build/bin/photo_panorama" ] || cmake --build "$build" --target photo_panorama >/dev/null
  mkdir -p "$out/debs" "$out/root"
  for package in "$lomiri" "$mate"; do
    if ! ls "$out/debs/${package}_"*.deb >/dev/null 2>&1; then
      # apt-get download writes into the current folder; a bounded fetch, with the reason on failure.
      if ! (cd "$out/debs" && timeout 600 apt-get download "$package" >"$out/apt.log" 2>&1); then
        echo "photo_scene: apt-get download $package failed:" >&2
        tail -n 5 "$out/apt.log" >&2
        exit 1
      fi
    fi
    deb=$(ls "$out/debs/${package}_"*.deb | head -n 1)
    dpkg-deb -x "$deb" "$out/root/$package"
  done

  # One licence line per photograph, from the DEP-5 copyright file of its package: the last stanza
  # (as the format says) whose Files patterns match the photograph's path in the package's source,
  # which is 16.04/NAME for the lomiri photographs and nature/NAME for the MATE ones.
  licence_of() {
    local package=$1 source_path=$2
    awk -v path="$source_path" '
      function flush() {
        if (hit) found = copyright "; " licence
        hit = 0; copyright = ""; licence = ""; field = ""
      }
      function glob_match(pattern, text,   re) {
        re = pattern
        gsub(/[.+^$(){}|\[\]]/, "\\\\&", re)
        gsub(/\*/, ".*", re); gsub(/\?/, ".", re)
        return text ~ ("^" re "$")
      }
      function patterns(text,   n, p, i) {
        n = split(text, p, " ")
        for (i = 1; i <= n; i++) if (glob_match(p[i], path)) hit = 1
      }
      /^$/ { flush(); next }
      /^Files:/ { field = "files"; sub(/^Files:/, ""); patterns($0); next }
      /^Copyright:/ { field = "copyright"; sub(/^Copyright: */, ""); copyright = $0; next }
      /^License:/ { field = "licence"; sub(/^License: */, ""); licence = $0; next }
      /^[ \t]/ {
        if (field == "files") patterns($0)
        else if (field == "copyright") { line = $0; sub(/^[ \t]+/, "", line); copyright = copyright ", " line }
        next
      }
      /^[A-Za-z-]+:/ { field = "" }
      END { flush(); if (found != "") print found }' "$out/root/$package/usr/share/doc/$package/copyright"
  }

  files=()
  {
    echo "Photographs of the panorama $out/panorama.jpg (from Debian packages; not part of the repository):"
    for entry in "${photos[@]}"; do
      read -r package path <<<"$entry"
      file=$out/root/$package/$path
      [ -s "$file" ] || { echo "photo_scene: $package has no $path" >&2; exit 1; }
      files+=("$file")
      case $package in
      "$lomiri") source_path=16.04/$(basename "$path") ;;
      *) source_path=${path#usr/share/backgrounds/mate/} ;;
      esac
      licence=$(licence_of "$package" "$source_path")
      [ -n "$licence" ] || { echo "photo_scene: no licence for $path in $package's copyright file" >&2; exit 1; }
      printf '  %-40s %-24s %s\n' "$(basename "$path")" "$package" "$licence"
    done
  } >"$out/licences.txt.new"
  "$build/bin/photo_panorama" --width 8192 --bands 4 "$out/panorama.jpg" "${files[@]}" >"$out/layout.txt"
  mv "$out/licences.txt.new" "$out/licences.txt"
fi

# Sensors of another layout than the other two scenes: narrow ones above and below the nominal
# tilt -40, a wide one near it, and one wide one mounted 4.5 degrees steeper.
cat >"$scene.new" <<SCENE
# The photographed surround (made by bench/photo_scene.sh; licences in licences.txt).
# Format: docs/scene-format.md.

[panorama]
file=$out/panorama.jpg

[ptz]
pan=0
tilt=-20
reference_hfov=60
resolutions=1920x1080;1280x720;800x450;640x360
speed=120
ready_after=1

# Narrow: wholly inside the PTZ view at grid (30, -35).
[sensor0]
pan=38
tilt=-36
roll=0.4
hfov=33
width=1280
height=960

# Wide, between grid pans 90 and 150.
[sensor1]
pan=112
tilt=-38.5
roll=-0.3
hfov=85
width=1280
height=960

# Narrow: wholly inside the PTZ view at grid (-150, -35).
[sensor2]
pan=-146
tilt=-40.5
roll=0.1
hfov=28
width=1280
height=960

# Wide and steep, between grid pans -90 and -30.
[sensor3]
pan=-68
tilt=-44.5
roll=0.35
hfov=100
width=1280
height=960
SCENE
mv "$scene.new" "$scene"
echo "$scene"
