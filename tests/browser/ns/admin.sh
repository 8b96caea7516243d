#!/bin/sh
# The administration cards' suite runs in the same namespaces as the administration system suites.
exec sh "$(dirname "$0")/../../system/admin_namespace.sh" "$1" --test "$2"
