# Sourced by the scripts that run apt-get. apt refuses to run beside another apt (its lists
# and dpkg locks); our own scripts, started side by side (CI builds the Windows dependencies
# while the tests install theirs), wait for each other here instead.

# Runs "$@" holding the lock of our apt runs, and gives it back afterwards.
apt_locked() {
  local lock=/tmp/ha-server-apt.lock fd status=0
  [ -e "$lock" ] || (umask 0 && : >>"$lock")
  exec {fd}<"$lock"
  flock "$fd"
  "$@" || status=$?
  exec {fd}<&-
  return "$status"
}
