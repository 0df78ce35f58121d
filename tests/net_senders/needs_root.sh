#!/bin/sh
# Runs its arguments as root only: they make network namespaces (and
# olad's runs as its own user), which another user may not. Otherwise the
# test is skipped with the reason (status 77, the tests' skip code).
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root, to make network namespaces"
    exit 77
fi
exec "$@"
