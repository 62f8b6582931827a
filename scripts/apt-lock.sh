# Sourced by the scripts that run apt-get. apt refuses to run beside another apt (its lists
# and dpkg locks); our own scripts, started side by side (CI builds the Windows dependencies
# while the tests install theirs), wait for each other here instead.

# Runs "$@" holding the lock of our apt runs, and gives it back afterwards. It runs in a
# subshell of its own with errexit, which a test of its status would switch off: the first
# step that fails ends it, with that step's status.
apt_locked() {
  local lock=/tmp/ha-server-apt.lock fd status errexit=no
  [ -e "$lock" ] || (umask 0 && : >>"$lock")
  exec {fd}<"$lock"
  flock "$fd"
  [[ $- == *e* ]] && errexit=yes
  set +e
  (set -e; "$@")
  status=$?
  [ "$errexit" = no ] || set -e
  exec {fd}<&-
  return "$status"
}
