#!/bin/sh
# tests/secretservice/wrapper_test.sh WRAPPER
# With none of the service's programs on PATH, the wrapper runs the program
# with the reason to skip, except under CI=true, where it fails without
# running it.
set -u
wrapper=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

probe='printf "%s|%s" "${TAVIK_SECRET_SERVICE:-}" "${TAVIK_SECRET_SERVICE_SKIP:-}"'

out=$(env -u CI PATH=/nonexistent /bin/sh "$wrapper" /bin/sh -c "$probe" 2>/dev/null)
rc=$?
[ "$rc" -eq 0 ] || fail "without CI: exit $rc, want 0"
case "$out" in
  "|not installed: dbus-run-session dbus-send gnome-keyring-daemon") ;;
  *) fail "without CI: the program saw \"$out\"" ;;
esac

for ci in true false ""; do
  err=$(CI=$ci PATH=/nonexistent /bin/sh "$wrapper" /bin/sh -c 'echo ran' 2>&1 >/dev/null)
  rc=$?
  if [ "$ci" = "true" ]; then
    [ "$rc" -ne 0 ] || fail "CI=true: exit 0, want a failure"
    case "$err" in
      *"no Secret Service under CI: not installed:"*"gnome-keyring-daemon"*) ;;
      *) fail "CI=true: stderr \"$err\"" ;;
    esac
  else
    [ "$rc" -eq 0 ] || fail "CI=\"$ci\": exit $rc, want 0 (a skip)"
  fi
done

# Listing the tests needs no service, even under CI.
out=$(CI=true PATH=/nonexistent /bin/sh "$wrapper" /bin/echo --gtest_list_tests 2>&1)
[ "$out" = "--gtest_list_tests" ] || fail "listing under CI: \"$out\""

[ "$failures" -eq 0 ] && echo "ok"
exit "$failures"
