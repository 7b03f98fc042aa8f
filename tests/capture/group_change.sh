#!/bin/sh
# The elevated half of the grant road, end to end, with a stand-in pkexec: in a
# private mount and network namespace (the machine's /etc and network stay
# untouched) a copy of /etc gets a user and the group teqo-capture; the stand-in
# runs the program as pkexec would (PKEXEC_UID = the asking user) and the group
# database must change for that user only.
# Usage: group_change.sh <teqo_ledrix>. Needs root; exits 77 (skipped) otherwise.
set -eu
exe=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
command -v unshare >/dev/null || { echo "no unshare"; exit 77; }
work=$(mktemp -d /tmp/teqo-group-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat > "$work/inner.sh" <<'INNER'
set -eu
exe=$1; work=$2
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
groupadd -f teqo-capture
useradd -M -N tqlxgrant 2>/dev/null || true
uid=$(id -u tqlxgrant)
mkdir "$work/bin"
# The stand-in: the user is the one who asked, as pkexec reports it.
printf '#!/bin/sh\nPKEXEC_UID=%s exec "$@"\n' "$uid" > "$work/bin/pkexec"
chmod 0755 "$work/bin/pkexec"
member() { getent group teqo-capture | cut -d: -f4 | tr ',' '\n' | grep -qx tqlxgrant; }
fail() { echo "FAIL: $1"; exit 1; }
PATH="$work/bin:$PATH"
pkexec "$exe" --grant-capture-group || fail "grant exit $?"
member || fail "not added"
pkexec "$exe" --grant-etw-group || fail "grant of a member must succeed (the old name)"
pkexec "$exe" --revoke-capture-group || fail "revoke exit $?"
member && fail "not removed"
pkexec "$exe" --revoke-etw-group || fail "revoke of a non-member must succeed (the old name)"
# The user never comes from an argument or an unchecked variable.
env -u PKEXEC_UID "$exe" --grant-etw-group --etw-user-sid 0 && fail "granted without PKEXEC_UID"
PKEXEC_UID="0;id" "$exe" --grant-etw-group && fail "granted to a malformed id"
PKEXEC_UID=4000000000 "$exe" --grant-etw-group && fail "granted to an unknown id"
member && fail "changed by a refused call"
getent group teqo-capture | grep -q ':root' && fail "root added"
echo "ok"
INNER
unshare -m -n --propagation private sh "$work/inner.sh" "$exe" "$work"
