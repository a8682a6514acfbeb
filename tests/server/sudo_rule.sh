#!/usr/bin/env bash
# The README's sudo rule for moderators, taken from the README itself and laid onto a catalogue
# of a throwaway service user: visudo accepts it; a member of tarnvale-moderators may run the
# moderation commands on that catalogue and nothing else (sudo -l); a ban run through it is
# recorded under the moderator's name; the moderator can neither give another catalogue,
# another name, nor publish a file only the service's user may read.
#   sudo_rule.sh SERVER_BINARY README
# Needs root (it adds three users and a sudoers file, and takes them away again); exits 77,
# skipped, without it.
set -euo pipefail
source_bin=$1
readme=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root"
    exit 77
fi
for tool in sudo visudo useradd runuser curl; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

suffix=$$
svc=tvsvc$suffix
mod=tvmod$suffix
other=tvoth$suffix
group=tarnvale-moderators
rule_file=/etc/sudoers.d/zz-tarnvale-test-$suffix
work=$(mktemp -d)
made_group=no
service=
cleanup() {
    set +e
    if [ -n "$service" ]; then
        kill "$service" 2>/dev/null
        wait "$service" 2>/dev/null
    fi
    rm -f "$rule_file"
    for user in "$svc" "$mod" "$other"; do
        id "$user" >/dev/null 2>&1 && userdel "$user" 2>/dev/null
    done
    [ "$made_group" = yes ] && groupdel "$group" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
bin=$work/tarnvale-server
install -m 755 "$source_bin" "$bin"
if ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
    made_group=yes
fi
useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$svc"
useradd --no-create-home --shell /bin/sh --groups "$group" "$mod"
useradd --no-create-home --shell /bin/sh "$other"

# A catalogue laid out as the package keeps one: the service's user owns it, its group alone
# enters it, and its PostgreSQL password file is the user's alone.
cat=$work/catalogue
"$bin" demo "$cat" >/dev/null
printf 'db.example.org:5432:tarnvale:tarnvale:secret\n' >"$cat/.pgpass"
chown -R "$svc:$svc" "$cat"
chmod 750 "$cat"
chmod 600 "$cat/.pgpass"
database=$cat/tarnvale.sqlite

# The service makes the database; one submission to decide on.
runuser -u "$svc" -- "$bin" serve --catalogue "$cat" --listen 127.0.0.1:0 --no-access-log \
    >"$work/service.out" 2>&1 &
service=$!
for _ in $(seq 100); do
    grep -q listening "$work/service.out" && break
    sleep 0.1
done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/service.out")
[ -n "$port" ] || fail "the service did not start: $(cat "$work/service.out")"
curl -fsS -d 'modname=M&modlink=x&modmaker=Maker&pc=True&map=W&action=getlisted' \
    "http://127.0.0.1:$port/tarnvale/request.php" >/dev/null || fail "the submission was not taken"

# The rule exactly as the README gives it, for this catalogue, program and user.
sed -n '/^```sudoers$/,/^```$/p' "$readme" | sed '1d;$d' |
    sed -e "s|/usr/bin/tarnvale-server|$bin|g" -e "s|/var/lib/tarnvale|$cat|g" \
        -e "s|(tarnvale)|($svc)|" >"$work/rule"
grep -q TARNVALE_MODERATION "$work/rule" || fail "no sudoers rule in $readme"
visudo -c -q -f "$work/rule" || fail "visudo refuses the README's rule"
# Installed without a password, so that this script can run a command through it, and under
# an alias of its own beside a rule the machine may have already.
sed -e 's/) TARNVALE_MODERATION$/) NOPASSWD: TARNVALE_MODERATION/' \
    -e "s/TARNVALE_MODERATION/TARNVALE_MODERATION_TEST$suffix/" "$work/rule" >"$work/installed"
install -m 440 "$work/installed" "$rule_file"
visudo -c -q || fail "visudo refuses the configuration with the rule"

fixed=(--catalogue "$cat" --database "$database")
may() { sudo -l -U "$1" -u "$svc" "${@:2}" >/dev/null 2>&1; }
for allowed in "pending" "pending --json" "reports --all" "audit --json" "rehash" \
    "approve 1 --file /srv/m.zip" "reject 1 --reason spam" "resolve 2" "ban 192.0.2.7" \
    "unban 192.0.2.7" "delist --list pc --file m.zip"; do
    # shellcheck disable=SC2086 # the words of the command
    set -- $allowed
    may "$mod" "$bin" "$1" "${fixed[@]}" "${@:2}" || fail "$mod may not run: $allowed"
    may "$other" "$bin" "$1" "${fixed[@]}" "${@:2}" && fail "$other, not in $group, may run: $allowed"
done
may "$mod" "$bin" check --catalogue "$cat" || fail "$mod may not run check"
refused=(
    "$bin backup /tmp/copy.sqlite ${fixed[*]}"
    "$bin migrate --from $database --database postgresql://db/x"
    "$bin serve ${fixed[*]}"
    "$bin demo $cat"
    "$bin pending --catalogue /tmp --database $database"
    "$bin pending --database $database --catalogue $cat"
    "$bin pending"
    "/bin/cat $cat/.pgpass"
    "/bin/sh -c id"
)
for command in "${refused[@]}"; do
    # shellcheck disable=SC2086
    may "$mod" $command && fail "$mod may run: $command"
done

# Through the rule: the act is recorded under the moderator's name, whatever they claim.
as_mod() { runuser -u "$mod" -- sudo -n -H -u "$svc" "$bin" "$1" "${fixed[@]}" "${@:2}"; }
as_mod ban 192.0.2.7 >/dev/null || fail "the ban through the rule failed"
as_mod audit --json | grep -q "\"moderator\": \"$mod\", \"act\": \"ban\"" ||
    fail "the ban is not recorded under $mod: $(as_mod audit --json)"
set +e
as_mod ban 192.0.2.8 --catalogue /tmp >/dev/null 2>&1
[ $? -eq 2 ] || fail "a second --catalogue was taken"
as_mod reject 1 --moderator somebody >"$work/said" 2>&1
[ $? -eq 2 ] || fail "--moderator put another name in the record"
as_mod approve 1 --file "$cat/.pgpass" --as pass.cfg --force >"$work/said" 2>&1
[ $? -eq 1 ] || fail "the service's password file was listed"
set -e
grep -q "is not $mod's to list" "$work/said" || fail "no reason given: $(cat "$work/said")"
[ ! -e "$cat/tarnvale/uploads/maker/pass.cfg" ] || fail "the password file was published"
runuser -u "$mod" -- cat "$cat/.pgpass" >/dev/null 2>&1 && fail "$mod reads the password file"
echo "the sudo rule holds"
