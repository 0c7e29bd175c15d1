#!/bin/bash
# Builds the Debian package from a configured build tree, unpacks it into a scratch root and
# checks what an operator gets: the control fields, the files, the installed program's usage
# text, the manual page, the systemd unit and, where lintian is installed, no lintian error.
#
# Usage: package_test.sh CPACK_CONFIG VERSION
# Exit status 77 (skipped) when the Debian tools it needs are missing.
set -u

cpackConfig=$1
version=$2
# A cross build's package: its architecture, and the emulator its program runs under.
packageArch=${PACKAGE_ARCH:-$(dpkg --print-architecture)}
emulator=${PACKAGE_EMULATOR:-}

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps file groff gzip; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (make package installs it)"
        exit 77
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0
check() { # check DESCRIPTION COMMAND...: runs COMMAND, counts and reports the result
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
    fi
}

# cpack installs the build tree into its own staging area below -B, so the build tree and
# the tests running beside this one are left alone.
if ! cpack --config "$cpackConfig" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack"
    echo "0 passed, 1 failed"
    exit 1
fi
debs=("$scratch"/out/printer-client_"$version"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    ls -l "$scratch/out"
    echo "FAIL: expected one printer-client_${version}_ARCH.deb"
    echo "0 passed, 1 failed"
    exit 1
fi
deb=${debs[0]}
echo "built $(basename "$deb")"

# Control fields: the name, the version, and dependencies computed from the program's libraries.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is printer-client" test "$(field Package)" = printer-client
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $packageArch" test "$(field Architecture)" = "$packageArch"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libssl3 zlib1g libidn2-0 libstdc++6; do
    check "Depends names $lib" grep -qxF "$lib" <(sed 's/, /\n/g; s/ ([^)]*)//g' <<<"$depends")
done
check "Depends names no cross-toolchain package" test -z "$(grep -o -- '-cross' <<<"$depends")"

# The files an operator relies on, at their Debian places, owned by root.
dpkg-deb -c "$deb" >"$scratch/contents"
for path in ./usr/bin/printer-client \
            ./usr/share/man/man1/printer-client.1.gz \
            ./usr/lib/systemd/system/printer-client@.service \
            ./usr/share/doc/printer-client/copyright \
            ./usr/share/doc/printer-client/changelog.gz \
            ./usr/share/doc/printer-client/examples/example.conf; do
    check "package holds $path" grep -qE " $path\$" "$scratch/contents"
done
check "every entry is owned by root" test -z "$(awk '$2 != "root/root"' "$scratch/contents")"

root=$scratch/root
dpkg -x "$deb" "$root"

# The installed program runs and prints its usage text.
program=$root/usr/bin/printer-client
$emulator "$program" -h >"$scratch/help.out" 2>"$scratch/help.err"
status=$?
check "-h exits with status 0 (got $status)" test $status -eq 0
check "-h writes nothing on standard output" test ! -s "$scratch/help.out"
check "-h writes the usage header" test "$(head -n 1 "$scratch/help.err")" = "Usage of $program:"
for option in api-key branch name printer restaurant server token; do
    check "usage text lists -$option" grep -qx "  -$option string" "$scratch/help.err"
done
check "the program is stripped" sh -c "file -b '$program' | grep -q ', stripped'"

# The manual page (made from the operator's guide) renders without a single groff warning,
# has the sections a manual page has, and names the packaged version.
manPage=$root/usr/share/man/man1/printer-client.1.gz
gzip -dc "$manPage" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww >"$scratch/man.txt" 2>"$scratch/man.err"
check "groff renders the manual page" test $? -eq 0
check "groff gives no warning" test ! -s "$scratch/man.err"
[ -s "$scratch/man.err" ] && cat "$scratch/man.err"
sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' "$scratch/man.txt" >"$scratch/man.plain"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
    check "manual page has $section" grep -qx "$section" "$scratch/man.plain"
done
check "manual page names version $version" grep -q "^printer-client $version " "$scratch/man.plain"
if command -v man >/dev/null; then
    MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$manPage" >/dev/null 2>"$scratch/manl.err"
    check "man -l renders it without warnings" test ! -s "$scratch/manl.err"
fi

# The unit runs the installed program and, where systemd-analyze exists, verifies.
unit=$root/usr/lib/systemd/system/printer-client@.service
check "unit starts /usr/bin/printer-client" grep -q '^ExecStart=/usr/bin/printer-client -server ' "$unit"
if command -v systemd-analyze >/dev/null; then
    # verify wants the program where ExecStart names it: point it into the scratch root.
    mkdir "$scratch/units"
    sed "s#^ExecStart=/usr/bin/printer-client #ExecStart=$program #" "$unit" \
        >"$scratch/units/printer-client@.service"
    systemd-analyze verify --man=no "$scratch/units/printer-client@kitchen.service" \
        >"$scratch/verify.log" 2>&1
    status=$?
    cat "$scratch/verify.log"
    check "systemd-analyze verify passes" test $status -eq 0 -a ! -s "$scratch/verify.log"
fi

# lintian is the judge of a Debian package; warnings are reported, errors fail.
if command -v lintian >/dev/null; then
    lintian --allow-root --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1
    cat "$scratch/lintian.log"
    check "lintian reports no error" test -z "$(grep '^E: ' "$scratch/lintian.log")"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
