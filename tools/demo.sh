#!/usr/bin/env bash
# The demo: what the library can do, run against nothing but itself for now.
set -euo pipefail
BUILD=$1
"$BUILD/korvic-exec" --info
