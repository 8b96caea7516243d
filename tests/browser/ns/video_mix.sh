#!/bin/sh
# Camera nodes need a private /dev (see tests/system/camera_dev.sh); the network namespace comes with it.
exec sh "$(dirname "$0")/../../system/camera_dev.sh" "$1" --test "$2"
