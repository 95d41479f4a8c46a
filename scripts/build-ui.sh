#!/usr/bin/env bash
# Builds the web UI bundle (web/ -> web/dist) that the agent serves at its
# site root: npm ci from the committed lock file when node_modules does not
# match it, then a type check and the Vite build. Prints the bundle's folder.
set -euo pipefail
cd "$(dirname "$0")/../web"
stamp=node_modules/.velkor-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error >&2
  cp package-lock.json "$stamp"
fi
npx tsc --noEmit >&2
npx vite build --logLevel warn >&2
echo "$PWD/dist"
