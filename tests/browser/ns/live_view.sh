#!/bin/sh
# The camera stand-in needs camera nodes in a private /dev (tests/system/camera_dev.sh, which also makes
# the network namespace and brings loopback up). Arguments: node, the test file.
exec sh "$(dirname "$0")/../../system/camera_dev.sh" "$1" --test "$2"
