# Gives the mount namespace it runs in (a private one that the caller made, as
# `unshare --mount --propagation private` makes it) a /var/lib of its own: a tmpfs holding the
# machine's entries, each bound back in its place, all but vornvpn. A vornvpn-tunnel started
# there as root makes its fixed state directory /var/lib/vornvpn on that tmpfs, and it goes
# with the namespace: the machine's own, its lock and the options it keeps, stay out of sight
# and untouched, whether a VornVPN of the machine or another test holds them or none exists.
#
#   sh own_var_lib.sh SPARE    SPARE: an empty directory of the caller's, where the tmpfs is
#                              laid out before it is moved over /var/lib
set -eu
spare=$1
mount -t tmpfs -o mode=0755 tmpfs "$spare"
for entry in /var/lib/* /var/lib/.[!.]* /var/lib/..?*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue  # a pattern that matched nothing
  name=${entry##*/}
  [ "$name" != vornvpn ] || continue
  if [ -L "$entry" ]; then
    cp -P "$entry" "$spare/$name"
  elif [ -d "$entry" ]; then
    mkdir "$spare/$name"
    mount --rbind "$entry" "$spare/$name"
  else
    : > "$spare/$name"
    mount --bind "$entry" "$spare/$name"
  fi
done
mount --move "$spare" /var/lib
