# Sourced by the scripts that build a dependency from Debian's own source packages. The caller
# sets $cache (downloads go to $cache/src/download, unpacked sources to $cache/src), the array
# sudo (empty when root) and a function say that prints a line of progress.

. "$(dirname "${BASH_SOURCE[0]}")/apt-lock.sh"

# apt-get source needs deb-src entries. Where the machine has none, they are derived from its
# own binary entries: the same mirrors, suites and components, so no host is named here.
ensure_deb_src() {
  apt_locked add_deb_src
}

add_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    return
  fi
  local list=/etc/apt/sources.list.d/ha-server-deb-src.sources tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$list" ] || continue
    # deb822 stanzas: keep those whose Types name deb, with Types set to deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f" | while read -r line; do
      set -- $line
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$2" "$3" "${*:4}"
    done >>"$tmp"
  done
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    say "no apt source to derive a deb-src entry from"; exit 1
  fi
  say "adding deb-src entries in $list"
  "${sudo[@]}" install -m 644 "$tmp" "$list"
  rm -f "$tmp"
  "${sudo[@]}" apt-get update -q >/dev/null
}

# The newest version of the source package $1 whose files the archive has: an index may list
# a version whose files a mirror no longer serves. Downloads it; prints the version.
fetch_source() {
  apt_locked download_source "$1"
}

download_source() {
  local name=$1 version
  mkdir -p "$cache/src/download"
  for version in $(apt-cache showsrc --only-source "$name" | awk '/^Version:/ { print $2 }' | sort -rV); do
    if [ -e "$cache/src/download/${name}_${version#*:}.dsc" ] ||
       (cd "$cache/src/download" && apt-get source -q --download-only "$name=$version" >/dev/null 2>&1); then
      printf '%s\n' "$version"
      return
    fi
  done
  say "no version of the source package $name could be downloaded"
  return 1
}

# Unpacks the downloaded source package $1 at version $2 (Debian's patches applied) into the
# cache's src folder; prints the folder.
unpack() {
  local name=$1 version=$2 dir
  dir=$cache/src/$name-$version
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.tmp"
    dpkg-source --no-check -x "$cache/src/download/${name}_${version#*:}.dsc" "$dir.tmp" >/dev/null
    mv "$dir.tmp" "$dir"
  fi
  printf '%s\n' "$dir"
}

# Takes the lock of the cache folder $1 for as long as this script runs: two builds into one
# cache (CI beside a developer's build, two clones) would remove and unpack each other's
# build folders. A second run waits for the first, says so once, and then finds what the first
# built. A lock an ancestor holds is not taken again (it would wait for itself): each lock
# taken is named in HA_CACHE_LOCKS for the scripts this one runs.
lock_cache() {
  local folder=$1 file fd
  mkdir -p "$folder"
  file=$(cd "$folder" && pwd)/.lock
  case " ${HA_CACHE_LOCKS:-} " in *" $file "*) return ;; esac
  exec {fd}>>"$file"
  if ! flock -n "$fd"; then
    say "waiting for another build into $folder to finish (it holds $file)"
    flock "$fd"
  fi
  export HA_CACHE_LOCKS="${HA_CACHE_LOCKS:-} $file"
}
