#!/bin/sh
# Camera nodes need a private /dev (see camera_dev.sh); the network namespace comes with it.
exec sh "$(dirname "$0")/../camera_dev.sh" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1"
